#include "net/cgi.hpp"

#include <gtest/gtest.h>


#include "common/files.hpp"
#include "platform/process.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::net {
namespace KESSIMBAR_TEST_FILE_NS {

using testing::TempDir;
using testing::writeExecutable;

// A body of `total` bytes produced in pieces, like a chunked upload.
class GeneratedBody : public BodyReader {
 public:
  explicit GeneratedBody(std::size_t total) : left_(total) {}
  common::Result<std::size_t> read(char* buf, std::size_t n) override {
    n = std::min({n, left_, std::size_t{10000}});
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('a' + (sent_ + i) % 26);
    left_ -= n;
    sent_ += n;
    return n;
  }

 private:
  std::size_t left_;
  std::size_t sent_ = 0;
};

// A writer whose client has gone: every write fails.
class GoneWriter : public ResponseRecorder {
 public:
  common::Status write(std::string_view) override { return common::fail("broken pipe"); }
};

RequestHead head(std::string method, std::string path, std::string query = "") {
  RequestHead h;
  h.method = std::move(method);
  h.path = path;
  h.rawQuery = query;
  h.target = path + (query.empty() ? "" : "?" + query);
  h.peer = {"10.0.0.7", 5555};
  h.tls = true;
  h.headers.set("Host", "example.test:41250");
  return h;
}

std::string envValue(const std::string& dump, const std::string& name) {
  auto pos = dump.find("\n" + name + "=");
  if (pos == std::string::npos) return "<absent>";
  pos += name.size() + 2;
  return dump.substr(pos, dump.find('\n', pos) - pos);
}

class CgiTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string script(const std::string& body) {
    std::string path = dir / "prog.sh";
    writeExecutable(path, "#!/bin/sh\n" + body);
    return path;
  }
  CgiOptions options(const std::string& program) {
    CgiOptions o;
    o.program = program;
    o.root = "/git";
    o.stderrLine = [this](std::string_view l) { logged.emplace_back(l); };
    return o;
  }
  std::vector<std::string> logged;
};

TEST_F(CgiTest, MetaVariables) {
  CgiOptions o = options(script("printf 'Content-Type: text/plain\\n\\n'\necho\nenv\n"));
  o.path = "/git/demo.git/info/refs";
  o.env = {"PATH=/usr/bin:/bin", "GIT_PROJECT_ROOT=/first", "GIT_PROJECT_ROOT=/second",
           "REMOTE_ADDR=override"};
  auto h = head("POST", "/git/demo/info/refs", "service=git-upload-pack");
  h.headers.set("Git-Protocol", "version=2");
  h.headers.set("Proxy", "http://evil.invalid");
  h.headers.insert("Accept", "a");
  h.headers.insert("Accept", "b");
  h.headers.set("Content-Type", "application/x-git-upload-pack-request");
  GeneratedBody chunked(5);
  h.contentLength = std::nullopt;
  Request r(h, chunked);
  ResponseRecorder w;
  serveCGI(r, w, o);
  ASSERT_EQ(w.code, 200u) << w.body;
  const std::vector<std::pair<std::string, std::string>> want = {
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"REQUEST_METHOD", "POST"},
      {"QUERY_STRING", "service=git-upload-pack"},
      {"PATH_INFO", "/demo.git/info/refs"},
      {"SCRIPT_NAME", "/git"},
      {"REQUEST_URI", "/git/demo.git/info/refs?service=git-upload-pack"},
      {"SERVER_NAME", "example.test"},
      {"SERVER_PORT", "41250"},
      {"REMOTE_ADDR", "override"},
      {"REMOTE_HOST", "10.0.0.7"},
      {"REMOTE_PORT", "5555"},
      {"HTTPS", "on"},
      {"HTTP_GIT_PROTOCOL", "version=2"},
      {"HTTP_ACCEPT", "a, b"},
      {"HTTP_PROXY", "<absent>"},
      {"CONTENT_LENGTH", "<absent>"},
      {"CONTENT_TYPE", "application/x-git-upload-pack-request"},
      {"GIT_PROJECT_ROOT", "/second"},
      {"HOME", "<absent>"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(envValue(w.body, name), value) << name;

  Request sized(head("POST", "/git/x"), std::string("12345"));
  ResponseRecorder w2;
  serveCGI(sized, w2, o);
  EXPECT_EQ(envValue(w2.body, "CONTENT_LENGTH"), "5");
  EXPECT_EQ(envValue(w2.body, "PATH_INFO"), "/demo.git/info/refs");
}

TEST_F(CgiTest, StreamsBothWaysWithoutDeadlock) {
  // The program echoes while it still reads: neither pipe may fill up and stall the other.
  CgiOptions o = options(script("printf 'Content-Type: application/octet-stream\\n\\n'\n"
                                "cat\necho 'done reading' >&2\n"));
  const std::size_t total = 8 << 20;
  GeneratedBody body(total);
  auto h = head("POST", "/git/x");
  h.contentLength = std::nullopt;
  Request r(h, body);
  ResponseRecorder w;
  serveCGI(r, w, o);
  ASSERT_EQ(w.code, 200u);
  ASSERT_EQ(w.body.size(), total);
  EXPECT_EQ(w.body.substr(0, 5), "abcde");
  EXPECT_EQ(w.body[total - 1], static_cast<char>('a' + (total - 1) % 26));
  EXPECT_EQ(logged, std::vector<std::string>{"done reading"});
}

TEST_F(CgiTest, HeadForms) {
  struct Case {
    std::string out;
    unsigned status;
    std::string header;  // "Name: value" expected in the answer, or ""
    std::string body;
  };
  const std::vector<Case> cases = {
      {"Status: 404 Not Found\\r\\nContent-Type: text/plain\\r\\n\\r\\nnope", 404,
       "Content-Type: text/plain", "nope"},
      {"Location: /elsewhere\\n\\n", 302, "Location: /elsewhere", ""},
      {"Content-Type: text/html\\nX-A: 1\\n\\n<p>", 200, "X-A: 1", "<p>"},
      {"X-Only: 1\\n\\n", 500, "", "Internal Server Error\n"},
      {"", 500, "", "Internal Server Error\n"},
      {"no colon here\\n\\n", 500, "", "Internal Server Error\n"},
      {"Status: abc\\n\\n", 500, "", "Internal Server Error\n"},
  };
  for (const auto& c : cases) {
    CgiOptions o = options(script("printf '" + c.out + "'\n"));
    Request r(head("GET", "/git/x"), std::string());
    ResponseRecorder w;
    serveCGI(r, w, o);
    EXPECT_EQ(w.code, c.status) << c.out;
    EXPECT_EQ(w.body, c.body) << c.out;
    if (!c.header.empty()) {
      auto colon = c.header.find(": ");
      EXPECT_EQ(std::string(w.headers[c.header.substr(0, colon)]), c.header.substr(colon + 2));
    }
  }
}

TEST_F(CgiTest, AProgramWhoseClientIsGoneIsKilledAndReaped) {
  const std::string pidFile = dir / "pid";
  CgiOptions o = options(
      script("echo $$ > '" + pidFile + "'\nprintf 'Content-Type: text/plain\\n\\n'\nexec yes\n"));
  Request r(head("GET", "/git/x"), std::string());
  GoneWriter w;
  serveCGI(r, w, o);
  auto pid = common::readFile(pidFile);
  ASSERT_TRUE(pid);
  EXPECT_FALSE(platform::processAlive(std::stoi(*pid)));
}

}  // namespace
}  // namespace kessimbar::net
