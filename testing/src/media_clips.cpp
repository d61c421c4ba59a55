/*
 * Makes small media files for tests by running ffmpeg, and keeps them on disk so that other test
 * programs can reuse them. A request by name picks a recipe of ffmpeg arguments, and the cache
 * either copies a kept file to the asked path or runs the tool first. Kept names are hashes over
 * the tool version, the recipe and the extension, so a change in one of them leads to a new file.
 * A file lock orders makers in different processes, and a mutex orders the threads that ask by
 * name. With no cache folder, the output is made directly at the asked path.
 */
#include "media_clips.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "temp_dir.h"

extern char **environ;

namespace qvtest {

// Finds argv[0] through PATH, runs it and waits for it, so argv must not be empty. Output is
// appended to *out, and what was read stays there even when the result is false.
bool run_tool(const std::vector<std::string> &argv, std::string *out) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fd[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The child keeps the pipe only as its standard output, and not at all when out is null.
  posix_spawn_file_actions_addclose(&actions, pipe_fd[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fd[1]);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go before the read loop, or read would never report the end of
  // the output.
  close(pipe_fd[1]);
  if (rc != 0) {
    close(pipe_fd[0]);
    return false;
  }
  char buf[65536];
  ssize_t n;
  // Reading to the end before waitpid matters: a tool that prints more than the pipe holds would
  // otherwise block and never exit.
  while ((n = read(pipe_fd[0], buf, sizeof buf)) > 0) {
    if (out != nullptr) out->append(buf, size_t(n));
  }
  close(pipe_fd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A tool ended by a signal counts as failed, as does a nonzero exit status.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// 64-bit FNV-1a, as hex: stable across processes and builds.
std::string digest_hex(const std::string &bytes) {
  uint64_t h = 14695981039346656037ull;
  // The unsigned type keeps bytes above 127 from being sign-extended into the high bits of the
  // hash.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

// A file that cannot be opened gives an empty string, which the version lookup treats as no kept
// answer.
std::string file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The folder clips are kept in between the test programs of one build tree ("" when none).
std::string cache_folder() {
  // The environment variable wins over the folder set at build time; setting it to an empty value
  // turns the cache off.
  if (const char *env = std::getenv("QV_CLIP_CACHE")) return env;
#ifdef QV_CLIP_CACHE_DIR
  return QV_CLIP_CACHE_DIR;
#else
  return "";
#endif
}

// Where PATH finds the tool, with its size and change time; "" when it is not there.
std::string tool_stamp(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // An empty PATH entry means the current directory: "/usr/bin::/bin" is searched as "/usr/bin",
  // "." and "/bin". The <= lets a trailing colon count as such an entry too.
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string file = (end > at ? dirs.substr(at, end - at) : ".") + "/" + name;
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) {
      // The inode number makes the stamp differ even when a tool is replaced by one of the same
      // size and time.
      return file + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
             "." + std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ino);
    }
    at = end + 1;
  }
  return "";
}

// What "ffmpeg -version" prints once "ffprobe -version" ran too; "" when either cannot be run.
// Each start of the two costs about 0.3 s of CPU, and every test program that makes films asks:
// the answer is kept in the clip folder under the two programs' paths, sizes and change times,
// written under a name of its own and renamed whole.
std::string probe_tools() {
  std::string out;
  if (!run_tool({"ffmpeg", "-version"}, &out) || out.empty() || !run_tool({"ffprobe", "-version"}))
    return "";
  return out;
}

const std::string &ffmpeg_version() {
  // The static is initialized once, even with several threads asking, so one process looks the
  // version up a single time.
  static const std::string version = [] {
    const std::string folder = cache_folder();
    const std::string ffmpeg = tool_stamp("ffmpeg"), ffprobe = tool_stamp("ffprobe");
    std::error_code ec;
    // create_directories also returns false when the folder already exists, so only a set error
    // code counts as failure.
    if (folder.empty() || ffmpeg.empty() || ffprobe.empty() ||
        (!std::filesystem::create_directories(folder, ec) && ec)) {
      return probe_tools();
    }
    const std::string kept = folder + "/tools-" + digest_hex(ffmpeg + '\0' + ffprobe) + ".txt";
    std::string text = file_bytes(kept);
    if (!text.empty()) return text;
    text = probe_tools();
    // A failed probe is not written down, so the next program tries the tools again.
    if (text.empty()) return text;
    // The process id keeps two programs from writing the same part file. No lock is needed: each
    // renames a whole answer into place, and the last one stays.
    const std::string part = kept + ".part" + std::to_string(getpid());
    {
      std::ofstream f(part, std::ios::binary);
      f << text;
    }
    if (std::rename(part.c_str(), kept.c_str()) != 0) std::filesystem::remove(part, ec);
    return text;
  }();
  return version;
}

}  // namespace

bool ffmpeg_tools_available() {
  return !ffmpeg_version().empty();
}

// make receives the file it has to write, which is path itself only when the cache is not used;
// otherwise it is a part file in the cache folder.
bool cached_output(const std::string &path, const std::vector<std::string> &recipe,
                   const std::function<bool(const std::string &out)> &make) {
  namespace fs = std::filesystem;
  const std::string folder = cache_folder();
  std::error_code ec;
  if (folder.empty() || ffmpeg_version().empty() || (!fs::create_directories(folder, ec) && ec)) {
    return make(path);
  }
  // The key: the tool's version, the recipe (an input file by its bytes, not its temporary
  // path) and the output's extension, which chooses the container when the recipe does not.
  std::string key = ffmpeg_version();
  for (const std::string &part : recipe) {
    // The null byte separates the parts, so {"ab", "c"} and {"a", "bc"} get different keys.
    key.push_back('\0');
    key += fs::is_regular_file(part, ec) ? "file:" + digest_hex(file_bytes(part)) : part;
  }
  const std::string ext = fs::path(path).extension().string();
  key += '\0' + ext;
  const std::string name = digest_hex(key);
  const std::string kept = folder + "/" + name + ext;
  // One maker at a time: a second program asking for the clip waits for the first one's.
  int lock = open((folder + "/" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return make(path);
  while (flock(lock, LOCK_EX) != 0) {
  }
  // Looked up only with the lock held, since another program may have finished the file while this
  // one waited.
  bool ok = fs::is_regular_file(kept, ec);
  if (!ok) {
    // Made under a name of its own and renamed whole: a program killed while making it leaves
    // no half-made clip under the kept name.
    const std::string part = folder + "/" + name + ".part" + std::to_string(getpid()) + ext;
    // The part name still ends in ext, because ffmpeg chooses the container by the extension of
    // its output.
    ok = make(part) && std::rename(part.c_str(), kept.c_str()) == 0;
    if (!ok) fs::remove(part, ec);
  }
  // Closing the descriptor releases the lock. The copy can follow without it, as a file under the
  // kept name is already whole.
  close(lock);
  // Each test gets a copy of its own: some write to or remove the films they are given.
  return ok && fs::copy_file(kept, path, fs::copy_options::overwrite_existing, ec);
}

// Only args goes into the cache key. The options added here do not, so changing them leaves clips
// that are already kept as they are.
bool make_clip(const std::string &path, const std::vector<std::string> &args) {
  return cached_output(path, args, [&](const std::string &out) {
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out);
    return run_tool(argv);
  });
}

namespace {

// At 25 frames a second, 2 seconds give 50 frames.
std::vector<std::string> video(const std::string &size, int seconds) {
  return {"-f", "lavfi", "-i",
          "testsrc2=size=" + size + ":rate=25:duration=" + std::to_string(seconds)};
}

std::vector<std::string> tone(int seconds, const std::string &extra = "") {
  return {"-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds) + extra};
}

// The order of the parts matters: ffmpeg applies options to the next file named, so inputs come
// first and encoder options last, just before the output.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

bool write_file(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  return bool(f);
}

bool make_named(const TempDir &dir, const std::string &name) {
  const std::string path = dir.file(name);
  const std::vector<std::string> x264 = {"-c:v",     "libx264",  "-preset",
                                         "veryfast", "-pix_fmt", "yuv420p"};
  if (name == "h264_aac.mp4") {
    // Up to two B-frames in a row make decoding order differ from display order, and a key frame
    // comes at least every 25 frames, or one second.
    return make_clip(path, join({video("320x240", 2),
                                 tone(2),
                                 x264,
                                 {"-bf", "2", "-g", "25", "-c:a", "aac", "-ac", "2"}}));
  }
  if (name == "h264_854.mp4") {
    return make_clip(path, join({video("854x480", 1), x264, {"-bf", "2"}}));
  }
  if (name == "ac3_51.mkv") {
    // The six expressions are the six channels of 5.1, each with its own pitch and level, so they
    // can be told apart after decoding.
    return make_clip(
        path,
        join({video("160x120", 1),
              {"-f", "lavfi", "-i",
               "aevalsrc=0.5*sin(440*2*PI*t)|0.3*sin(550*2*PI*t)|0.2*sin(660*2*PI*t)|0.1*sin(110*2*"
               "PI*t)|0.4*sin(770*2*PI*t)|0.25*sin(880*2*PI*t):c=5.1:s=48000:d=1"},
              x264,
              {"-c:a", "ac3"}}));
  }
  if (name == "mpeg4.avi") {
    return make_clip(
        path,
        join({video("320x240", 1), tone(1), {"-c:v", "mpeg4", "-c:a", "libmp3lame", "-ac", "2"}}));
  }
  if (name == "rv20.rm") {
    return make_clip(path, join({video("320x240", 1), tone(1), {"-c:v", "rv20", "-c:a", "ac3"}}));
  }
  if (name == "wmv2.wmv") {
    return make_clip(path, join({video("320x240", 1), tone(1), {"-c:v", "wmv2", "-c:a", "wmav2"}}));
  }
  if (name == "keys.flv" || name == "keys3.flv" || name == "plain.flv") {
    const int seconds = name == "keys3.flv" ? 6 : 8;
    // Equal -g and -keyint_min with scene cuts off place a key frame every 50 frames, or 2
    // seconds: at 0, 2, 4 and 6 in the 8 second clips, and at 0, 2 and 4 in the 6 second one.
    std::vector<std::string> args =
        join({video("320x240", seconds),
              tone(seconds),
              x264,
              {"-g", "50", "-keyint_min", "50", "-sc_threshold", "0", "-c:a", "aac", "-ac", "2"}});
    // The flag stores an index of key frame times and file positions in the FLV metadata;
    // plain.flv has the same kind of streams without it.
    if (name != "plain.flv") {
      args.push_back("-flvflags");
      args.push_back("add_keyframe_index");
    }
    return make_clip(path, args);
  }
  if (name == "srt.mkv") {
    const std::string subs = dir.file("subs.srt");
    // The subtitle file is input 1, hence the 1:s mapping. It enters the cache key by its
    // contents, so editing this text makes a new clip.
    return write_file(subs,
                      "1\n00:00:00,500 --> 00:00:01,000\n<i>Hello</i> world\n\n"
                      "2\n00:00:01,200 --> 00:00:01,800\nSecond <b>line\n\n") &&
           make_clip(path, join({video("160x120", 2),
                                 {"-i", subs},
                                 x264,
                                 {"-map", "0:v", "-map", "1:s", "-c:s", "srt"}}));
  }
  if (name == "ass.mkv") {
    const std::string subs = dir.file("subs.ass");
    // Text is the last field of the Dialogue line, so the comma inside it belongs to the text and
    // does not start another field.
    return write_file(subs,
                      "[Script Info]\nScriptType: v4.00+\nPlayResX: 160\nPlayResY: 120\n\n"
                      "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, "
                      "SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, "
                      "StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, "
                      "Alignment, MarginL, MarginR, MarginV, Encoding\nStyle: Default,Arial,20,"
                      "&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,"
                      "10,10,10,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, "
                      "MarginR, MarginV, Effect, Text\n"
                      "Dialogue: 0,0:00:00.50,0:00:01.00,Default,,0,0,0,,{\\an8}First\\Nsecond, "
                      "with <u>a</u> comma\n") &&
           make_clip(path, join({video("160x120", 2),
                                 {"-i", subs},
                                 x264,
                                 {"-map", "0:v", "-map", "1:s", "-c:s", "ass"}}));
  }
  if (name == "resize.h264") {
    // Two raw H.264 streams one after the other: the picture size changes half way.
    const std::string a = dir.file("part_a.h264"), b = dir.file("part_b.h264");
    if (!make_clip(a, join({video("320x240", 1), x264})) ||
        !make_clip(b, join({video("160x120", 1), x264}))) {
      return false;
    }
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    // Raw H.264 can be joined byte by byte, since each stream carries its own parameter sets. The
    // two parts come through the cache; the joined file is written anew.
    out << fa.rdbuf() << fb.rdbuf();
    return bool(out);
  }
  return false;
}

}  // namespace

// Returns the path of the named clip, or an empty string when the name is unknown or making it
// failed. Callers in one process share the same file, so a change by one is seen by the next. The
// mutex is held while a clip is made, so other threads wait even for a different name.
std::string clip(const std::string &name) {
  static std::mutex lock;
  static std::unique_ptr<TempDir> dir;
  static std::map<std::string, std::string> made;
  std::lock_guard<std::mutex> guard(lock);
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  if (!dir) dir = std::make_unique<TempDir>();
  std::string path = make_named(*dir, name) ? dir->file(name) : std::string();
  // Failures are remembered too, so a clip that could not be made is not tried again in this
  // process.
  made[name] = path;
  return path;
}

}  // namespace qvtest
