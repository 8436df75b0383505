// Image intake: the path check, safe reading, the digest and the provenance
// check with its attribution URL rule. Decoding lives in artwork_decode.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <unicode/uidna.h>

#include "media/artwork.hpp"
#include "core/sha256.hpp"
#include "core/fd.hpp"
#include "core/text.hpp"

namespace vexa::artwork {

namespace {

constexpr const char* kUnsafe = "Unsafe image input";
constexpr const char* kLinks = "Symbolic links are not accepted for images";
constexpr const char* kTooLarge = "Choose a static JPEG or PNG no larger than 8 MiB";
constexpr const char* kChanged = "Image changed while being read";
constexpr off_t kMaxFileBytes = 8'388'608;

std::string os_error(int code) { return std::strerror(code); }


}  // namespace

Status no_links(const std::string& path) {
  // Only a path starting with '/' passes, so a relative path, which would resolve against the
  // working folder, is refused, and so is the empty path.
  if (path.empty() || path.front() != '/') return fail(kUnsafe);
  // The check looks at the literal components, so "/a/../b" is refused even when it would name an
  // existing folder; "." components pass.
  for (const auto& part : std::filesystem::path(path))
    if (part == "..") return fail(kUnsafe);
  // The path itself, then every folder above it: a linked folder anywhere
  // would let the file resolve somewhere the user did not choose.
  std::filesystem::path at(path);
  while (true) {
    struct stat st {};
    // lstat reports on a link itself rather than its target, which is what lets S_ISLNK see it; a
    // component that cannot be looked up, including a missing file, fails with its errno text.
    if (::lstat(at.c_str(), &st) != 0) return fail(os_error(errno));
    if (S_ISLNK(st.st_mode)) return fail(kLinks);
    auto parent = at.parent_path();
    // The root "/" is its own parent, which ends the walk; e.g. "/home/u/a.png" is checked as
    // itself, then "/home/u", "/home" and "/".
    if (parent == at || parent.empty()) break;
    at = std::move(parent);
  }
  return {};
}

namespace {

// Reads the open file `fd` and checks that `lookup_again` (the name's
// metadata, read again without following a link) still shows that file.
Text read_opened(int fd, const std::function<int(struct stat&)>& lookup_again,
                 const std::function<void()>& before_recheck) {
  // Metadata of the opened descriptor rather than of the name; every later check compares against
  // this snapshot.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return fail(os_error(errno));
  // Directories, FIFOs, devices, empty files and anything over 8 MiB all get the same message.
  if (!S_ISREG(opened.st_mode) || opened.st_size < 1 || opened.st_size > kMaxFileBytes) return fail(kTooLarge);

  // One byte beyond the limit is enough to notice a file that grew.
  const std::size_t cap = static_cast<std::size_t>(kMaxFileBytes) + 1;
  // The buffer starts at the stat size plus one, capped at the limit plus one; e.g. a 1000-byte
  // file gets a 1001-byte buffer, so an unchanged file ends with one unused byte.
  std::string bytes(static_cast<std::size_t>(opened.st_size) + 1 < cap ? static_cast<std::size_t>(opened.st_size) + 1
                                                                         : cap,
                    '\0');
  std::size_t got = 0;
  while (got < cap) {
    // When the file delivers more than its reported size, the buffer widens to the cap, so reading
    // goes on up to one byte past the limit.
    if (got == bytes.size()) bytes.resize(cap);
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      // A read interrupted by a signal is retried; any other error ends the read with its errno
      // text.
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    // Zero means end of file; got then holds the total number of bytes read.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);

  // The hook runs between reading and the second lookup, so a caller can act in exactly that
  // window; read_file_at passes none.
  if (before_recheck) before_recheck();
  struct stat now {};
  if (lookup_again(now) != 0) return fail(os_error(errno));
  // The name must still be a non-link on the same device and inode, with the same size and
  // modification time, and the byte count read must equal the opened size; any difference,
  // including growth caught by the spare byte, reports the image as changed.
  if (S_ISLNK(now.st_mode) || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino ||
      now.st_size != opened.st_size || now.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != opened.st_mtim.tv_nsec || got != static_cast<std::size_t>(opened.st_size))
    return fail(kChanged);
  return bytes;
}

}  // namespace

// Same as the two-argument form, with no hook before the recheck.
Text read_file(const std::string& path) { return read_file(path, nullptr); }

Text read_file(const std::string& path, const std::function<void()>& before_recheck) {
  // The path check runs before opening; O_NOFOLLOW then refuses a link at the final component, and
  // the recheck after reading looks at the name once more.
  if (auto checked = no_links(path); !checked) return fail(checked.error());
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the type check
  // refuses it.
  Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return fail(os_error(errno));
  // The recheck is an lstat of the same path, so a file that was replaced, or swapped for a link,
  // after opening fails the comparison.
  return read_opened(
      file.fd, [&](struct stat& st) { return ::lstat(path.c_str(), &st); }, before_recheck);
}

// Opens name relative to an already open folder descriptor; no_links is not run here, only
// O_NOFOLLOW on the final component, and the ELOOP that a link there produces is reported with the
// links message.
Text read_file_at(int folder, const std::string& name) {
  Fd file{::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return fail(errno == ELOOP ? std::string(kLinks) : os_error(errno));
  return read_opened(
      file.fd, [&](struct stat& st) { return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }, nullptr);
}

// Hex SHA-256 of the bytes, computed by the core helper.
std::string hash(std::string_view bytes) { return sha256_hex(bytes); }

// ---- attribution URL ----
//
// Enough of the WHATWG URL parser to answer the two questions the provenance
// asks: does the text parse at all, and is it an https URL with a host and
// without credentials, a non-default port or a fragment. Paths and queries
// cannot fail to parse, so they are only skipped.

namespace {

// Only what the provenance rule needs from a parsed URL: the scheme and a set of flags.
struct UrlParts {
  std::string scheme;
  bool has_username = false;
  bool has_password = false;
  bool has_port = false;  // a port other than the scheme's default
  bool has_fragment = false;
  bool has_host = false;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  // Setting bit 0x20 lowercases a letter, so 'A' and 'a' both map to 10; callers only pass
  // characters that passed is_hex.
  return (c | 0x20) - 'a' + 10;
}

// Default ports of the special schemes; file has none, so is_special names it separately.
std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Special schemes treat a backslash as a slash and must have a host.
bool is_special(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

// Code points that no host may contain: NUL, tab, LF, CR, space and the listed delimiters.
bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains also forbid every C0 control, '%' and DEL; this is checked after percent-decoding and
// IDNA conversion.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// An IPv4 number part: decimal, 0x-hexadecimal or 0-octal. nullopt on failure.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  // An empty part is not a number, as with the middle part of "1..2".
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // The prefix decides the radix: "0x1F" reads as 31 and "017" as 15, while a lone "0" stays
  // decimal; "0x" alone leaves nothing to read and yields 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (is_digit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    value = value * radix + d;
    // Clamping to 2^32 stops long digit strings from wrapping while keeping the value above any
    // valid part.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // saturate: already too large
  }
  return value;
}

// Splits at every dot and keeps empty pieces, so "a." gives {"a", ""} and "" gives {""}; the
// result is never empty.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is ignored, so "example.1." is judged by "1"; a host that is only "" has no
  // label and is not numeric.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  // An all-digit last label, or one that parses as a hex or octal number such as "0x10", makes the
  // host be judged as IPv4.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

bool valid_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing empty label is dropped, so "1.2.3.4." has four parts.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return false;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return false;
    numbers.push_back(*n);
  }
  // Every part except the last must fit in one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return false;
  // The last part fills the remaining bytes: with four parts it must be below 2^8 and with one
  // part below 2^32; e.g. "1.65535" has two parts, so the limit is 2^24 and it passes.
  uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  return numbers.back() < limit;
}

// Walks the text between the brackets one 16-bit piece at a time; compress records the piece where
// "::" appeared.
bool valid_ipv6(std::string_view in) {
  std::array<unsigned, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t i = 0;
  auto at = [&](std::size_t k) -> char { return k < in.size() ? in[k] : '\0'; };
  // A leading colon is only allowed as part of "::".
  if (at(i) == ':') {
    if (at(i + 1) != ':') return false;
    i += 2;
    compress = ++piece;
  }
  while (i < in.size()) {
    // A ninth piece never fits.
    if (piece == 8) return false;
    if (in[i] == ':') {
      // A colon at the start of a piece means "::", and only one is allowed.
      if (compress != -1) return false;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // A piece takes at most four hex digits; a fifth digit is left unread and is refused by the
    // checks that follow.
    while (length < 4 && i < in.size() && is_hex(in[i])) {
      value = value * 16 + hex_value(in[i]);
      ++i;
      ++length;
    }
    // A dot after the digits starts an embedded IPv4 tail; i rewinds so the same digits are read
    // again as decimal.
    if (i < in.size() && in[i] == '.') {
      if (length == 0) return false;
      i -= length;
      // The IPv4 tail needs two free pieces, so it can start no later than piece 6.
      if (piece > 6) return false;
      int seen = 0;
      while (i < in.size()) {
        int ipv4_piece = -1;
        if (seen > 0) {
          if (in[i] == '.' && seen < 4) ++i;
          else return false;
        }
        if (i >= in.size() || !is_digit(in[i])) return false;
        while (i < in.size() && is_digit(in[i])) {
          int n = in[i] - '0';
          if (ipv4_piece == -1) ipv4_piece = n;
          else if (ipv4_piece == 0) return false;
          else ipv4_piece = ipv4_piece * 10 + n;
          if (ipv4_piece > 255) return false;
          ++i;
        }
        address[piece] = address[piece] * 0x100 + ipv4_piece;
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      // The tail must have exactly four dotted numbers.
      if (seen != 4) return false;
      break;
    }
    if (i < in.size() && in[i] == ':') {
      ++i;
      // A colon that ends the text, as in "1::2:", is refused.
      if (i >= in.size()) return false;
    } else if (i < in.size()) {
      return false;
    }
    address[piece++] = value;
  }
  // Without "::" all eight pieces must be written.
  if (compress == -1 && piece != 8) return false;
  return true;
}

// Decodes each %XX whose two hex digits are present and copies every other byte, including a lone
// '%', unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// UTS #46 ToASCII as the URL standard asks for it: non-transitional, bidi and
// joiner checks on, STD3 rules, hyphen checks and DNS lengths off.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                    UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                &status);
  if (U_FAILURE(status)) return std::nullopt;
  // The first guess of four times the input plus 64 usually fits; on U_BUFFER_OVERFLOW_ERROR ICU
  // has reported the needed length, and the conversion runs again into a buffer of exactly that
  // size.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                          static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(length), '\0');
    info = UIDNA_INFO_INITIALIZER;
    length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                    static_cast<int32_t>(out.size()), &info, &status);
  }
  uidna_close(idna);
  // Empty-label, length and hyphen-placement errors are ignored, as the comment above asks; any
  // other reported error fails the conversion.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  // An empty result cannot be a host.
  if (out.empty()) return std::nullopt;
  return out;
}

// A bracketed host must be valid IPv6; any other host is percent-decoded, converted to ASCII,
// screened for forbidden code points and, if it ends in a number, parsed as IPv4.
bool valid_special_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    return valid_ipv6(host.substr(1, host.size() - 2));
  }
  // e.g. "ex%61mple.com" is decoded to "example.com" before conversion.
  auto ascii = domain_to_ascii(percent_decode(host));
  if (!ascii) return false;
  for (unsigned char c : *ascii)
    if (forbidden_domain(c)) return false;
  if (ends_in_number(*ascii)) return valid_ipv4(*ascii);
  return true;
}

// Other schemes get no IDNA or IPv4 parsing: only the IPv6 bracket check or the absence of
// forbidden code points, and an empty host passes.
bool valid_opaque_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    return valid_ipv6(host.substr(1, host.size() - 2));
  }
  for (unsigned char c : host)
    if (forbidden_host(c)) return false;
  return true;
}

// Text such as "C:" or "c|" is treated as a drive letter and is accepted in a file URL without
// host validation.
bool is_drive_letter(std::string_view text) {
  return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

// nullopt: the text does not parse as a URL.
std::optional<UrlParts> parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);

  UrlParts url;
  auto colon = text.find(':');
  // The scheme must start with a letter and ends at the first colon, so "1http:" or text without a
  // colon does not parse.
  if (colon == std::string::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  url.scheme = ascii_lower(std::string_view(text).substr(0, colon));
  std::string_view rest = std::string_view(text).substr(colon + 1);
  const bool special = is_special(url.scheme);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  std::optional<std::string_view> authority;
  // For file URLs only a host after "//" is validated; has_host is true exactly when that host is
  // non-empty.
  if (url.scheme == "file") {
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      auto end = rest.find_first_of("/\\?#");
      auto host = rest.substr(0, end);
      // A '#' anywhere after the scheme counts as a fragment, even one inside a path or query.
      url.has_fragment = rest.find('#') != std::string_view::npos;
      url.has_host = !host.empty();
      if (!host.empty() && !is_drive_letter(host) && !valid_special_host(host)) return std::nullopt;
    } else {
      url.has_fragment = rest.find('#') != std::string_view::npos;
    }
    return url;
  }
  if (special) {
    // With no base URL, any run of slashes (or none) leads to the authority.
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    authority = rest;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    authority = rest;
  }
  url.has_fragment = rest.find('#') != std::string_view::npos;
  if (!authority) return url;  // an opaque or absolute path: nothing can fail

  // The authority ends at the first path, query or fragment delimiter, and a backslash counts only
  // for special schemes.
  auto end = authority->find_first_of(special ? "/\\?#" : "/?#");
  std::string_view auth = authority->substr(0, end);
  std::string_view hostport = auth;
  // The last '@' splits the credentials from the host, so in "a@b@host" the credentials are "a@b".
  auto at = auth.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view credentials = auth.substr(0, at);
    hostport = auth.substr(at + 1);
    if (hostport.empty()) return std::nullopt;
    auto split = credentials.find(':');
    url.has_username = !credentials.substr(0, split).empty();
    // A password counts only when something follows the colon, so "user:@host" has a username and
    // no password.
    url.has_password = split != std::string_view::npos && split + 1 < credentials.size();
  }
  bool in_brackets = false;
  std::size_t port_at = std::string_view::npos;
  // Colons inside brackets belong to an IPv6 address; the first colon outside them starts the
  // port.
  for (std::size_t i = 0; i < hostport.size(); ++i) {
    if (hostport[i] == '[') in_brackets = true;
    else if (hostport[i] == ']') in_brackets = false;
    else if (hostport[i] == ':' && !in_brackets) {
      port_at = i;
      break;
    }
  }
  std::string_view host = hostport.substr(0, port_at);
  // A special scheme must have a host, and a port without a host is refused for every scheme.
  if (host.empty() && (special || port_at != std::string_view::npos)) return std::nullopt;
  if (port_at != std::string_view::npos) {
    std::string_view port = hostport.substr(port_at + 1);
    uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
      // A non-digit or a value over 65535 fails, while an empty port is allowed.
      if (value > 65535) return std::nullopt;
    }
    if (!port.empty() && default_port(url.scheme) != std::optional<int>(static_cast<int>(value)))
      url.has_port = true;
  }
  if (special ? !valid_special_host(host) : !valid_opaque_host(host)) return std::nullopt;
  // A non-special URL has a host only when text came before the port or path.
  url.has_host = special || !host.empty();
  return url;
}

constexpr const char* kProvenanceRequired = "Image provenance is required";
constexpr const char* kInvalidProvenance = "Invalid image provenance";
constexpr const char* kNotText = "Provenance must contain text";
constexpr const char* kTooLong = "Image provenance is too long";
constexpr const char* kGenerated = "Generated artwork must name its generator and cannot be an official flyer";
constexpr const char* kBadUrl = "Invalid attribution URL";
constexpr const char* kUrlRule = "Use an HTTPS attribution URL without credentials or fragments";
constexpr const char* kFlyerUrl =
    "A supplied official flyer needs its source URL; this is user attribution, not issuer verification";
// Cap on the serialised provenance object; the per-field limits below count with scalar_count
// instead.
constexpr std::size_t kMaxProvenanceBytes = 5000;

bool one_of(const std::string& value, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed)
    if (value == a) return true;
  return false;
}

}  // namespace

// Returns the "provenance" object unchanged once every rule holds, checked in this order: known
// keys only, overall size, origin, purpose and rights from fixed sets, string values within length
// limits, the generator rule and then the attribution URL.
Result provenance(const json& arguments) {
  const json* object = member(arguments, "provenance");
  if (!object || !object->is_object()) return fail(kProvenanceRequired);
  const json& p = *object;
  static constexpr std::array<std::string_view, 7> kKeys = {"origin",  "purpose", "rights", "sourceUrl",
                                                            "creator", "generator", "prompt"};
  // Any key outside the seven listed is refused before any value is read.
  for (const auto& [key, value] : p.items())
    if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) return fail(kInvalidProvenance);
  if (json_text(p).size() > kMaxProvenanceBytes) return fail(kInvalidProvenance);

  auto origin = need(p, "origin");
  if (!origin) return fail(origin.error());
  auto purpose = need(p, "purpose");
  if (!purpose) return fail(purpose.error());
  if (!one_of(*origin, {"supplied", "generated"}) ||
      !one_of(*purpose, {"artwork", "illustration", "official_flyer"}))
    return fail(kInvalidProvenance);
  auto rights = need(p, "rights");
  if (!rights) return fail(rights.error());
  if (!one_of(*rights, {"unknown", "owned", "licensed", "permission"})) return fail(kInvalidProvenance);

  // Object members iterate in ascending key order.
  for (const auto& [key, value] : p.items()) {
    // Every present member, including origin, purpose and rights, must be a string.
    if (!value.is_string()) return fail(kNotText);
    // prompt may hold up to 2000 counted units and every other field up to 1000.
    std::size_t limit = key == "prompt" ? 2000 : 1000;
    if (scalar_count(value.get_ref<const std::string&>()) > limit) return fail(kTooLong);
  }

  if (*origin == "generated") {
    auto generator = text_member(p, "generator");
    // Generated artwork needs a non-blank generator and can never be an official flyer.
    if (*purpose == "official_flyer" || !generator || is_blank(*generator)) return fail(kGenerated);
  }
  auto source_url = text_member(p, "sourceUrl");
  // An empty sourceUrl counts as no URL at all.
  bool has_url = source_url && !source_url->empty();
  if (has_url) {
    auto url = parse_url(*source_url);
    if (!url) return fail(kBadUrl);
    if (url->scheme != "https" || url->has_username || url->has_password || url->has_port || url->has_fragment ||
        !url->has_host)
      return fail(kUrlRule);
  }
  // An official flyer needs a URL whatever its origin.
  if (*purpose == "official_flyer" && !has_url) return fail(kFlyerUrl);
  return p;
}

}  // namespace vexa::artwork
