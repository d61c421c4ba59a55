// A real browser uploads through the project's page: headless Chromium driven by Playwright
// (scripts/install-deps.sh installs both) opens the page from 127.0.0.1, picks a file and
// submits it, once with the page's script and once as a plain form.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "server_fixture.h"

namespace wifitest {
namespace {

std::string run(const std::string &command, int *status) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

using BrowserTest = ServerTest;

TEST_F(BrowserTest, ChromiumUploadsThroughThePage) {
  const std::string browser_dir = QV_SOURCE_DIR "/http_service/tests/browser";
  ASSERT_TRUE(std::filesystem::exists(browser_dir + "/node_modules/playwright-core"))
      << "playwright-core is missing: run scripts/install-deps.sh";
  std::filesystem::copy_file(QV_SOURCE_DIR "/resources/www/index.html", www_ + "index.html",
                             std::filesystem::copy_options::overwrite_existing);

  struct Case {
    const char *mode;
    std::string name;
    size_t size;
  } cases[] = {
      {"script", "\xE7\x94\xB5\xE5\xBD\xB1 one.mp4", 1024 * 1024 + 17},
      {"plain", "plain form.avi", 200000},
  };
  std::string command =
      "node '" + browser_dir + "/upload_page.mjs' http://127.0.0.1:" + std::to_string(port_) + "/";
  std::vector<std::string> contents;
  std::filesystem::create_directories(tmp_.path() + "/pick");
  uint32_t seed = 11;
  for (const auto &c : cases) {
    contents.push_back(random_bytes(c.size, seed++));
    std::string source = tmp_.path() + "/pick/" + c.name;
    write_file(source, contents.back());
    command += std::string(" ") + c.mode + " '" + source + "'";
  }
  // Chromium on a busy machine now and then closes its page while it starts; such a run uploaded
  // nothing whole, so its partial files are removed and the run is made once more.
  int status = 0;
  std::string out = run(command + " 2>&1", &status);
  if (status != 0 && out.find("has been closed") != std::string::npos) {
    for (const auto &c : cases) std::filesystem::remove(uploads_ + c.name);
    out = run(command + " 2>&1", &status);
  }
  ASSERT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("{\"mode\":\"script\",\"status\":200")) << out;
  EXPECT_NE(std::string::npos, out.find("{\"mode\":\"plain\",\"status\":200")) << out;
  // The page's script says the upload is complete.
  EXPECT_NE(std::string::npos, out.find("\xE4\xB8\x8A\xE4\xBC\xA0\xE5\xAE\x8C\xE6\x88\x90")) << out;

  ASSERT_TRUE(g_events.wait_for(HTTP_FILE_FINISHED, 2));
  auto events = g_events.snapshot();
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(read_file(uploads_ + cases[i].name) == contents[i]) << cases[i].mode;
    bool created = false, finished = false;
    for (const auto &e : events) {
      if (cases[i].name != e.file_name) continue;
      EXPECT_EQ(HTTP_UPLOAD_MULTIPART, e.mode);
      created |= e.event == HTTP_FILE_CREATED;
      finished |= e.event == HTTP_FILE_FINISHED && e.received == e.total;
    }
    EXPECT_TRUE(created && finished) << cases[i].mode;
  }
}

}  // namespace
}  // namespace wifitest
