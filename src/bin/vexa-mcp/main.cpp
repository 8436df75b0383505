// vexa-mcp: frames JSON-RPC lines on stdin/stdout and hands each parsed
// message to the server's reply. Every meaning lives in the modules.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include "server.hpp"

namespace {

constexpr std::size_t kFrameLimit = 1'000'000;  // bytes, newline included

// Buffered reader over descriptor 0 that never keeps more than one frame.
class FrameReader {
 public:
  enum class Outcome { Frame, TooLarge, End, Failed };

  Outcome next(std::string& frame) {
    frame.clear();
    bool discarding = false;
    for (;;) {
      if (pos_ == len_) {
        // Input that has ended stays ended: a terminal would otherwise need
        // a second end-of-file after a last line without a newline.
        ssize_t n = ended_ ? 0 : ::read(0, buf_, sizeof buf_);
        if (n < 0) {
          if (errno == EINTR) continue;
          error_ = errno;
          return Outcome::Failed;
        }
        if (n == 0) {
          ended_ = true;
          if (discarding) return Outcome::TooLarge;
          return frame.empty() ? Outcome::End : Outcome::Frame;
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      const char* start = buf_ + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      std::size_t take = nl ? static_cast<std::size_t>(nl - start) + 1 : len_ - pos_;
      if (discarding) {
        pos_ += take;
        if (nl) return Outcome::TooLarge;
        continue;
      }
      if (frame.size() + take > kFrameLimit) {
        // The line passes the limit: drop what we hold and the rest of it.
        frame.clear();
        pos_ += take;
        if (nl) return Outcome::TooLarge;
        discarding = true;
        continue;
      }
      frame.append(start, take);
      pos_ += take;
      if (nl) return Outcome::Frame;
    }
  }

  int error() const { return error_; }

 private:
  char buf_[65536];
  std::size_t pos_ = 0, len_ = 0;
  int error_ = 0;
  bool ended_ = false;
};

bool write_line(const std::string& text) {
  std::string line = text + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(1, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int fatal(int err) {
  std::cerr << "Error: " << std::strerror(err) << std::endl;
  return 1;
}

// A data-directory failure: its message in double quotes, with a backslash
// before any double quote or backslash inside it.
int fatal(const std::string& message) {
  std::string out = "Error: \"";
  for (char c : message) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  std::cerr << out << "\"" << std::endl;
  return 1;
}

}  // namespace

int main() {
  auto dir = vexa::server::data_dir();
  if (!dir) return fatal(dir.error());
  // A write to a closed output must fail, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  static const std::string kTooLarge =
      R"({"error":{"code":-32600,"message":"request too large"},"id":null,"jsonrpc":"2.0"})";
  static const std::string kInvalid =
      R"({"error":{"code":-32700,"message":"invalid JSON"},"id":null,"jsonrpc":"2.0"})";

  FrameReader reader;
  std::string frame;
  for (;;) {
    auto outcome = reader.next(frame);
    if (outcome == FrameReader::Outcome::End) return 0;
    if (outcome == FrameReader::Outcome::Failed) return fatal(reader.error());
    std::string answer;
    if (outcome == FrameReader::Outcome::TooLarge) {
      answer = kTooLarge;
    } else {
      auto message = vexa::parse_json(frame);
      if (!message) {
        answer = kInvalid;
      } else if (auto out = vexa::server::reply(*dir, *message)) {
        answer = std::move(*out);
      } else {
        continue;
      }
    }
    if (!write_line(answer)) return fatal(errno);
  }
}
