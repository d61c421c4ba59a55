/*
 * Plays the service side of a gzip-compressed XML protocol over a local HTTP server, so a client
 * can be tested against answers the test controls. Setters fill the model under lock_; each
 * incoming request goes to handle, which serves a picture or unpacks and records the command, then
 * picks a 400, the test's replacement or the XML built by answer_xml. The HTTP head is added by
 * response in each case. Recorded requests are read back as copies, and wait_for_posts lets a test
 * block until enough have arrived.
 */
#include "farlo_server.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

namespace qvtest {

std::string gzip_bytes(const std::string &data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of the zlib
  // wrapper.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The output must hold the whole result, because deflate is called just once, with Z_FINISH.
  std::string out(deflateBound(&z, uLong(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::optional<std::string> gunzip_bytes(const std::string &data) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  z.avail_in = uInt(data.size());
  std::string out;
  char piece[16384];
  int ret;
  // Unpacks in 16 KiB pieces while inflate reports Z_OK. Cut-off or empty input ends the loop with
  // Z_BUF_ERROR once no progress is possible, so it cannot spin.
  do {
    z.next_out = reinterpret_cast<Bytef *>(piece);
    z.avail_out = sizeof(piece);
    ret = inflate(&z, Z_NO_FLUSH);
    out.append(piece, sizeof(piece) - z.avail_out);
  } while (ret == Z_OK);
  inflateEnd(&z);
  // Bytes left after the end of the stream also count as bad data, so a second gzip member is
  // refused.
  if (ret != Z_STREAM_END || z.avail_in != 0) return std::nullopt;
  return out;
}

namespace {

// The body comes last and unchanged; handle relies on this to turn a body offset into an offset in
// the whole reply.
std::string response(int status, const std::string &body, const char *type) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
         "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

const char k_head[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<FarloProtocol Version=\"1.0\">";

std::string hex_upper(std::string text) {
  // The cast keeps bytes above 127 from reaching toupper as negative values, which is undefined.
  for (char &c : text) c = char(toupper(uint8_t(c)));
  return text;
}

// Shared by all servers in the process, so a waiter may be woken by another server's request and
// must recheck its own count. Lock order: g_wait_lock first, then lock_.
std::mutex g_wait_lock;
std::condition_variable g_wait;

}  // namespace

bool FarloServer::start() {
  // The handler captures this, so the server must be stopped before the object's members are
  // destroyed.
  http_.set_handler([this](const std::string &request) { return handle(request); });
  return http_.start();
}

std::string FarloServer::attribute(const std::string &xml, const std::string &element,
                                   const std::string &name) {
  // The trailing space keeps a longer element name with the same beginning from matching.
  size_t at = xml.find("<" + element + " ");
  if (at == std::string::npos) return "";
  size_t end = xml.find('>', at);
  std::string tag = xml.substr(at, end == std::string::npos ? std::string::npos : end - at);
  // A hit counts only if '=' follows the name, after optional spaces. Looking for id in <task
  // idx="1" id="5"> first hits idx, sees x instead of '=', moves on and returns 5. A missing
  // element or attribute gives an empty string.
  for (size_t p = tag.find(" " + name); p != std::string::npos; p = tag.find(" " + name, p + 1)) {
    size_t q = p + 1 + name.size();
    while (q < tag.size() && tag[q] == ' ') ++q;
    if (q >= tag.size() || tag[q] != '=') continue;
    size_t open = tag.find('"', q);
    size_t close = tag.find('"', open + 1);
    if (open == std::string::npos || close == std::string::npos) return "";
    return tag.substr(open + 1, close - open - 1);
  }
  return "";
}

void FarloServer::set_tasks(std::vector<std::string> tasks, uint64_t max_store,
                            uint64_t available) {
  std::lock_guard<std::mutex> hold(lock_);
  tasks_ = std::move(tasks);
  max_store_ = max_store;
  available_ = available;
}

void FarloServer::set_bt_files(uint64_t bt_task_id, std::vector<std::string> files) {
  std::lock_guard<std::mutex> hold(lock_);
  bt_files_[bt_task_id] = std::move(files);
}

void FarloServer::set_play_answer(const std::string &gcid, std::string elements) {
  std::lock_guard<std::mutex> hold(lock_);
  // Keys are stored in upper case and looked up the same way, so the case of the request's digits
  // does not matter.
  play_[hex_upper(gcid)] = std::move(elements);
}

void FarloServer::set_picture(const std::string &gcid, std::string jpeg, int32_t section_type) {
  std::lock_guard<std::mutex> hold(lock_);
  pictures_[hex_upper(gcid)] = Picture{std::move(jpeg), section_type};
}

void FarloServer::set_answer(const std::string &command, std::optional<Answer> answer) {
  std::lock_guard<std::mutex> hold(lock_);
  if (answer)
    answers_[command] = *answer;
  else
    answers_.erase(command);
}

void FarloServer::set_delay_ms(uint32_t delay_ms) {
  std::lock_guard<std::mutex> hold(lock_);
  delay_ms_ = delay_ms;
}

void FarloServer::set_shot_g(std::function<std::string(const std::string &gcid)> g) {
  std::lock_guard<std::mutex> hold(lock_);
  shot_g_ = std::move(g);
}

std::vector<FarloServer::Request> FarloServer::requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

std::vector<std::string> FarloServer::picture_gets() const {
  std::lock_guard<std::mutex> hold(lock_);
  return picture_gets_;
}

bool FarloServer::wait_for_posts(size_t count) const {
  std::unique_lock<std::mutex> hold(g_wait_lock);
  // The count covers every request recorded since construction, not just those after this call.
  return g_wait.wait_for(hold, std::chrono::seconds(10), [&] {
    std::lock_guard<std::mutex> inner(lock_);
    return requests_.size() >= count;
  });
}

// The model's answer to one command (lock_ held).
std::string FarloServer::answer_xml(const Request &r) {
  std::string out = k_head;
  const std::string &x = r.xml;
  if (r.command == "frtasklist_req") {
    // A missing or negative number becomes 0, so a request without num gets an empty list. With 5
    // tasks, offset 3 and num 10, entries 3 and 4 are sent, list_num is 2 and total_num is 5.
    size_t offset = size_t(std::max(0, atoi(attribute(x, "info", "offset").c_str())));
    size_t num = size_t(std::max(0, atoi(attribute(x, "info", "num").c_str())));
    std::string entries;
    size_t count = 0;
    for (size_t i = offset; i < tasks_.size() && count < num; ++i, ++count)
      entries += "<task " + tasks_[i] + "/>";
    out += "<Command id=\"frtasklist_resp\" result=\"0\" message=\"ok\"><userinfo max_store=\"" +
           std::to_string(max_store_) + "\" available_space=\"" + std::to_string(available_) +
           "\"/><tasklist list_num=\"" + std::to_string(count) + "\" total_num=\"" +
           std::to_string(tasks_.size()) + "\">" + entries + "</tasklist></Command>";
  } else if (r.command == "getbtlist_req") {
    uint64_t id = strtoull(attribute(x, "maintask", "id").c_str(), nullptr, 10);
    // An unknown id creates an empty list here, so the answer is still result 0, with both counts
    // 0.
    const std::vector<std::string> &files = bt_files_[id];
    size_t offset = size_t(std::max(0, atoi(attribute(x, "maintask", "offset").c_str())));
    size_t num = size_t(std::max(0, atoi(attribute(x, "maintask", "num").c_str())));
    std::string entries;
    size_t count = 0;
    for (size_t i = offset; i < files.size() && count < num; ++i, ++count)
      entries += "<task " + files[i] + "/>";
    out += "<Command id=\"getbtlist_resp\" result=\"0\"><tasklist list_num=\"" +
           std::to_string(count) + "\" total_num=\"" + std::to_string(files.size()) + "\">" +
           entries + "</tasklist></Command>";
  } else if (r.command == "getplayurl_req") {
    auto it = play_.find(hex_upper(attribute(x, "content", "gcid")));
    out += it != play_.end()
               ? "<Command id=\"getplayurl_resp\" result=\"0\">" + it->second + "</Command>"
               : std::string("<Command id=\"getplayurl_resp\" result=\"3\"/>");
  } else if (r.command == "screenshot_req") {
    std::vector<std::string> asked;
    // The pattern has exactly two spaces before g and is 10 characters long, hence p + 10 below
    // for the start of the 40 digits.
    for (size_t p = x.find("<Gcid  g=\""); p != std::string::npos; p = x.find("<Gcid  g=\"", p + 1))
      asked.push_back(x.substr(p + 10, 40));
    std::string base = "http://127.0.0.1:" + std::to_string(http_.port()) + "/shot/";
    out += "<Command id=\"screenshot_resp\" result=\"0\"><GcidInfoList list_num=\"" +
           std::to_string(asked.size()) + "\">";
    for (const std::string &g : asked) {
      auto it = pictures_.find(hex_upper(g));
      // Only the g attribute takes the substituted name; the lookup and both URLs keep the GCID
      // asked for, so the picture can still be fetched. The function runs with lock_ held and must
      // not call this server's locking methods.
      std::string named = shot_g_ ? shot_g_(g) : g;
      if (it == pictures_.end()) {
        out += "<Gcid ret=\"2\" g=\"" + named + "\"/>";
      } else {
        out += "<Gcid ret=\"0\" g=\"" + named + "\" section_type=\"" +
               std::to_string(it->second.section_type) + "\" smallshot_url=\"" + base + "small/" +
               g + ".jpg\" bigshot_url=\"" + base + "big/" + g + ".jpg\"/>";
      }
    }
    out += "</GcidInfoList></Command>";
  } else {
    out += "<Command id=\"unknown\" result=\"1\"/>";
  }
  return out + "</FarloProtocol>";
}

HttpTestServer::Reply FarloServer::handle(const std::string &text) {
  HttpTestServer::Reply reply;
  size_t head_end = text.find("\r\n\r\n");
  std::string head = text.substr(0, head_end);
  std::string body = head_end == std::string::npos ? "" : text.substr(head_end + 4);
  std::unique_lock<std::mutex> hold(lock_);
  if (head.rfind("GET /shot/", 0) == 0) {
    std::string target = head.substr(4, head.find(' ', 4) - 4);
    picture_gets_.push_back(target);
    size_t slash = target.rfind('/');
    // Takes the 40 characters after the last slash, dropping ".jpg"; the small and big paths
    // therefore serve the same bytes.
    std::string g = hex_upper(target.substr(slash + 1, 40));
    auto it = pictures_.find(g);
    reply.bytes = it == pictures_.end() ? response(404, "", "text/plain")
                                        : response(200, it->second.jpeg, "image/jpeg");
    if (delay_ms_ != 0) {
      reply.cuts = {1};
      reply.pause_ms = delay_ms_;
    }
    // Picture requests are not added to requests_, so there is no waiter to wake.
    return reply;
  }
  Request r;
  r.head = head;
  bool gzip = head.find("\r\nContent-Encoding: gzip") != std::string::npos;
  std::optional<std::string> xml = gunzip_bytes(body);
  r.gzip_ok = gzip && xml.has_value();
  // A body that does not unpack is kept raw, so the test can still inspect what was sent.
  r.xml = xml.value_or(body);
  r.command = attribute(r.xml, "Command", "id");
  // Recorded before any check, so requests answered with 400 also count for wait_for_posts.
  requests_.push_back(r);
  auto replaced = answers_.find(r.command);
  // This check comes first: a malformed request gets 400 even when its command has a replaced
  // answer.
  if (!r.gzip_ok || head.rfind("POST / ", 0) != 0) {
    reply.bytes = response(400, "", "text/plain");
  } else if (replaced != answers_.end()) {
    const Answer &a = replaced->second;
    reply.bytes = response(a.status, a.body, "text/xml");
    // Converts a body offset to a reply offset: with a 90-byte head, a 10-byte body and close_at
    // 4, the cut falls at 100 - 10 + 4 = 94.
    if (a.close_at != std::string::npos)
      reply.close_at = reply.bytes.size() - a.body.size() + a.close_at;
  } else {
    reply.bytes = response(200, gzip_bytes(answer_xml(r)), "text/xml");
  }
  if (delay_ms_ != 0) {
    reply.cuts = {1};
    reply.pause_ms = delay_ms_;
  }
  // lock_ must be released before g_wait_lock is taken, since wait_for_posts takes them in the
  // opposite order and the two could deadlock. Notifying under g_wait_lock means a waiter has
  // either seen the new request or is already asleep and gets woken.
  hold.unlock();
  std::lock_guard<std::mutex> wake(g_wait_lock);
  g_wait.notify_all();
  return reply;
}

}  // namespace qvtest
