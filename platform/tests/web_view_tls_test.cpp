// The web view over TLS: a page that `openssl s_server -WWW` serves on 127.0.0.1 with a
// certificate of a test CA loads when the user default "tls.ca_file" names that CA, and fails as
// untrusted without it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/user_defaults.h"
#include "platform/web_view.h"
#include "platform_test_support.h"
#include "temp_dir.h"

namespace platform {
namespace {

// Lets every navigation through, so a load that fails here was stopped by the connection and not
// by the delegate.
class FailureRecorder : public WebViewDelegate {
 public:
  std::vector<int32_t> failures;
  std::vector<std::string> asked;
  bool web_view_should_start_load(WebView &, const std::string &url, NavigationType) override {
    asked.push_back(url);
    return true;
  }
  void web_view_did_fail_load(WebView &, int32_t error) override { failures.push_back(error); }
};

// Binds to port 0, left by the zeroed address, which makes the kernel pick an unused port;
// getsockname then reads back which one. The socket is closed before returning so that the server
// process can bind the port itself.
uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Tells whether something listens on the port by opening a plain TCP connection and closing it at
// once, with no TLS handshake.
bool accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class WebViewTlsTest : public PlatformUiTest {
 protected:
  void SetUp() override {
    PlatformUiTest::SetUp();
    const std::string d = dir_.path();
    // A CA and a server certificate for 127.0.0.1 signed by it.
    std::string script =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=TestCA && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
        "-subj /CN=127.0.0.1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext.cnf";
    // The parentheses run the chain in a subshell, so the redirection silences all of it, and &&
    // makes the first failing command fail the whole. -nodes leaves the keys without a passphrase,
    // which would otherwise be prompted for. The subjectAltName entry is what ties the certificate
    // to the IP address that the URLs use.
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
    std::ofstream(d + "/page.html") << "<html><head><title>Secure</title></head>"
                                       "<body><p>Over TLS</p></body></html>";
    // A subdirectory, so that a link relative to the page and one relative to the root give
    // different addresses.
    mkdir((d + "/films").c_str(), 0755);
    std::ofstream(d + "/films/index.html")
        << "<html><head><title>Index</title></head><body>"
           "<p><a href='next.html'>Next</a> <a href='../page.html'>Up</a> "
           "<a href='/films/next.html?x=1'>Query</a> <a href='lumbra://play?id=7'>Play</a></p>"
           "</body></html>";
    std::ofstream(d + "/films/next.html")
        << "<html><head><title>Next</title></head><body><p>Second page</p></body></html>";
    port_ = free_port();
    pid_ = fork();
    if (pid_ == 0) {
      // s_server looks up both the certificate files and the pages it serves relative to its
      // working directory.
      if (chdir(d.c_str()) != 0) _exit(127);
      std::string accept = "127.0.0.1:" + std::to_string(port_);
      execlp("openssl", "openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert",
             "server.pem", "-key", "server.key", "-WWW", static_cast<char *>(nullptr));
      // Reached only if exec failed. _exit ends the child without running the exit handlers it
      // inherited from the test process.
      _exit(127);
    }
    // The server needs a moment to start listening, so the port is tried every 20 ms for up to 30
    // seconds. The assertion after the loop turns a server that never came up into a failed setup.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!accepts(port_) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(accepts(port_));
    view_ = std::make_unique<WebView>(Rect{0, 0, 600, 400});
    window_->add_subview(view_.get());
    view_->set_delegate(&delegate_);
  }
  // The CA setting belongs to the shared defaults and would reach later tests if it stayed. This
  // also runs after a setup that failed early, when pid_ is still -1; kill with -1 would signal
  // every process the user may signal, hence the check. waitpid then reaps the child.
  void TearDown() override {
    UserDefaults::standard().remove("tls.ca_file");
    view_.reset();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    PlatformUiTest::TearDown();
  }
  void load(const std::string &url) {
    view_->load_request(url);
    ASSERT_TRUE(run_until([&] { return !view_->is_loading(); }));
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/page.html"; }

  qvtest::TempDir dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  FailureRecorder delegate_;
  std::unique_ptr<WebView> view_;
};

TEST_F(WebViewTlsTest, LoadsWithTheTestCaAndFailsWithoutIt) {
  UserDefaults::standard().remove("tls.ca_file");
  load(url());
  EXPECT_EQ(delegate_.failures, (std::vector<int32_t>{kHttpServerCertificateUntrusted}));
  EXPECT_EQ(view_->title(), "");

  // Set after the same view has already failed once, so this also checks that the setting is
  // picked up by the next load.
  UserDefaults::standard().set_string("tls.ca_file", dir_.path() + "/ca.pem");
  load(url());
  // Still only the failure from the first load.
  EXPECT_EQ(delegate_.failures.size(), 1u);
  EXPECT_EQ(view_->url(), url());
  EXPECT_EQ(view_->title(), "Secure");
  EXPECT_EQ(view_->text(), "Over TLS");
}

// Links of an https page resolve against its address as they do on an http page, and a tapped
// relative link loads over TLS.
TEST_F(WebViewTlsTest, RelativeLinksResolveAgainstTheHttpsAddress) {
  UserDefaults::standard().set_string("tls.ca_file", dir_.path() + "/ca.pem");
  const std::string origin = "https://127.0.0.1:" + std::to_string(port_);
  load(origin + "/films/index.html");
  ASSERT_TRUE(delegate_.failures.empty());
  ASSERT_EQ(view_->title(), "Index");
  std::vector<std::string> urls;
  for (const WebView::Link &link : view_->links()) urls.push_back(link.url);
  // From /films/index.html, "next.html" stays in /films, "../page.html" climbs to the root, and a
  // path starting with a slash replaces the whole path and keeps its query. A link with its own
  // scheme is left as it is.
  EXPECT_EQ(urls,
            (std::vector<std::string>{origin + "/films/next.html", origin + "/page.html",
                                      origin + "/films/next.html?x=1", "lumbra://play?id=7"}));

  Rect r;
  ASSERT_TRUE(view_->link_frame(0, &r));
  Point p = view_->convert_to_window(Point{r.x + r.width / 2, r.y + r.height / 2});
  tap(p.x, p.y);
  // is_loading() alone is also false before a load has begun, so the wait asks for the new title
  // as well; until then it is still "Index".
  ASSERT_TRUE(run_until([&] { return !view_->is_loading() && view_->title() == "Next"; }));
  EXPECT_EQ(delegate_.asked.back(), origin + "/films/next.html");
  EXPECT_EQ(view_->url(), origin + "/films/next.html");
  EXPECT_EQ(view_->text(), "Second page");
  EXPECT_TRUE(delegate_.failures.empty());
}

}  // namespace
}  // namespace platform
