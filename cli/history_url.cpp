/*
 * Turns a PostgreSQL URL into a DatabaseUrl, and blanks passwords in command-line arguments and
 * database errors. ParseDatabaseUrl cuts the text at its delimiters first and percent-decodes the
 * pieces after, so an encoded delimiter stays part of its value. PasswordSpans is looser: it also
 * finds passwords in URLs the parser refuses, and MaskPasswordInArgument overwrites what it finds.
 * Display writes a parsed URL back without its password, and PasswordGoesInClear judges one by its
 * TLS mode and host. No state is kept between calls.
 */
#include "cli/history_url.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <vector>

#include "link/report.h"

namespace kv318::cli {

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts matter too: std::tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Percent-decodes one part. A '%' must be followed by two hexadecimal digits; a NUL byte cannot
// be handed to libpq.
std::optional<std::string> Decode(std::string_view text, std::string& error) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // One bound covers both digits: "%4" at the end of the text gives -1 for each and is refused,
    // never read past.
    const int high = i + 2 < text.size() ? HexDigitValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? HexDigitValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      error = "a % that is not followed by two hexadecimal digits";
      return std::nullopt;
    }
    // "%4A" gives 4 * 16 + 10 = 74, the letter J.
    const char byte = static_cast<char>(high * 16 + low);
    if (byte == '\0') {
      error = "a NUL character (%00)";
      return std::nullopt;
    }
    decoded += byte;
    // Skips the two digits, and the loop's own step skips the '%'. Decoded text is not looked at
    // again, so "%2541" becomes "%41" and not "A".
    i += 2;
  }
  return decoded;
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // As unsigned, the bytes of UTF-8 letters are 0x80 and up and pass; as a signed char they
    // would be negative and count as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

std::optional<int> Number(std::string_view text, int low, int high) {
  // Digits only, so a sign or a space is refused. At most five of them keeps std::stoi within an
  // int (99999), so it cannot throw; "00080" is 80, while "005432" is refused for its length.
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const int value = std::stoi(std::string(text));
  if (value < low || value > high) return std::nullopt;
  return value;
}

std::string PercentEncoded(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += c;
    } else {
      encoded += '%';
      // The high half of the byte, then the low: '@' is 0x40 and becomes "%40", which Decode turns
      // back into '@'.
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0xF];
    }
  }
  return encoded;
}

}  // namespace

std::optional<DatabaseUrl> ParseDatabaseUrl(std::string_view url, std::string& error) {
  // The caller builds `reason` as a new string before `error` is overwritten, so "host: " + error
  // still carries what Decode put there.
  const auto fail = [&error](const std::string& reason) -> std::optional<DatabaseUrl> {
    error = "not a usable postgresql:// URL: " + reason;
    return std::nullopt;
  };
  std::string_view rest;
  for (const std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (url.size() >= scheme.size() && EqualsIgnoringCase(url.substr(0, scheme.size()), scheme)) {
      rest = url.substr(scheme.size());
      break;
    }
  }
  if (rest.data() == nullptr) return fail("it must start with postgresql:// or postgres://");
  if (std::any_of(rest.begin(), rest.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; })) {
    return fail("spaces and control characters must be percent-encoded");
  }
  if (rest.find('#') != std::string_view::npos) {
    return fail("a # must be percent-encoded as %23");
  }

  DatabaseUrl parsed;
  std::string_view query;
  // The parameters are cut off before the path and the user are looked for, so the slashes of
  // "?host=/run/postgresql" are not taken for the start of a database name.
  if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  std::string_view authority = rest;
  std::string_view path;
  bool has_path = false;
  if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
    has_path = true;
  }

  // USER[:PASSWORD]@
  if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
    if (authority.find('@', at + 1) != std::string_view::npos) {
      return fail("more than one @: an @ in the user name or password is written %40");
    }
    const std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const std::size_t colon = userinfo.find(':');
    // Without a colon the length is npos and the whole of `userinfo` is the user. With one, the
    // first colon splits: "u:a:b" is user "u" and password "a:b".
    const auto user = Decode(userinfo.substr(0, colon), error);
    if (!user) return fail("user name: " + error);
    parsed.user = *user;
    if (colon != std::string_view::npos) {
      const auto password = Decode(userinfo.substr(colon + 1), error);
      if (!password) return fail("password: " + error);
      parsed.password = *password;
    }
  }

  // HOST[:PORT], HOST an IPv6 address in brackets
  std::string_view host = authority;
  std::string_view port;
  // Tells "h" from "h:": the first leaves the port at -1, the second has an empty port, which
  // Number refuses.
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("an IPv6 address without its ]");
    // For "[::1]:5432" the ] is at 4, so the host is the 3 characters from 1, "::1", and `after`
    // is ":5432".
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("something after the IPv6 address's ]");
      port = after.substr(1);
      has_port = true;
    }
    if (host.empty()) return fail("empty brackets");
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    if (authority.find(':', colon + 1) != std::string_view::npos) {
      return fail("an IPv6 address goes in brackets: [::1]:5432");
    }
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    has_port = true;
  }
  // An empty host is no error: it stays empty for a host parameter or libpq's default to fill.
  if (!host.empty()) {
    const auto decoded = Decode(host, error);
    if (!decoded) return fail("host: " + error);
    parsed.host = *decoded;
  }
  if (has_port) {
    const auto number = Number(port, 1, 65535);
    if (!number) return fail("the port must be a number 1..65535");
    parsed.port = *number;
  }

  // /DBNAME
  if (has_path && !path.empty()) {
    if (path.find('/') != std::string_view::npos) {
      return fail("a / in the database name is written %2F");
    }
    const auto dbname = Decode(path, error);
    if (!dbname) return fail("database name: " + error);
    parsed.dbname = *dbname;
  }

  // ?PARAM=VALUE&...: each at most once, and not also given before the ?
  std::vector<std::string> seen;
  std::size_t start = 0;
  // After the last pair `start` is one past the size, which ends the loop. A trailing '&' leaves
  // it equal to the size, so one more, empty pair is read and refused; a '?' with nothing after it
  // is accepted.
  while (start <= query.size() && !query.empty()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos || equals == 0) {
      return fail("a parameter that is not NAME=VALUE");
    }
    const auto key = Decode(pair.substr(0, equals), error);
    if (!key) return fail("parameter name: " + error);
    const auto value = Decode(pair.substr(equals + 1), error);
    if (!value) return fail("parameter value: " + error);
    // Names are compared decoded, so "host" and "h%6Fst" count as the same parameter.
    if (std::find(seen.begin(), seen.end(), *key) != seen.end()) {
      return fail("a parameter given twice");
    }
    seen.push_back(*key);
    // Sets the field unless the part before the '?' already did. Repeats within the parameters
    // were caught above, so a field that is not empty here can only come from there.
    const auto once = [&](std::string& field, bool given) {
      if (given) return false;
      field = *value;
      return true;
    };
    if (*key == "host") {
      if (!once(parsed.host, !parsed.host.empty())) return fail("the host is given twice");
    } else if (*key == "user") {
      if (!once(parsed.user, !parsed.user.empty())) return fail("the user is given twice");
    } else if (*key == "password") {
      if (!once(parsed.password, !parsed.password.empty())) {
        return fail("the password is given twice");
      }
    } else if (*key == "dbname") {
      if (!once(parsed.dbname, !parsed.dbname.empty())) {
        return fail("the database name is given twice");
      }
    } else if (*key == "port") {
      if (parsed.port != -1) return fail("the port is given twice");
      const auto number = Number(*value, 1, 65535);
      if (!number) return fail("the port must be a number 1..65535");
      parsed.port = *number;
    } else if (*key == "sslmode") {
      static const std::array<std::string_view, 6> kModes = {"disable", "allow",     "prefer",
                                                             "require", "verify-ca", "verify-full"};
      // The comparison is exact: "Require" is refused.
      if (std::find(kModes.begin(), kModes.end(), *value) == kModes.end()) {
        return fail("sslmode must be disable, allow, prefer, require, verify-ca or verify-full");
      }
      parsed.sslmode = *value;
    } else if (*key == "connect_timeout") {
      const auto seconds = Number(*value, 1, 3600);
      if (!seconds) return fail("connect_timeout must be 1..3600 seconds");
      parsed.connect_timeout = *seconds;
    } else {
      // The name is not quoted: it may be a piece of a password that was not percent-encoded.
      return fail(
          "an unknown parameter (known: host, port, user, password, dbname, sslmode, "
          "connect_timeout)");
    }
  }

  // libpq reads a comma in a host as a list of servers. Checked on the decoded host, so "%2C" and
  // the host parameter are covered too.
  if (parsed.host.find(',') != std::string::npos) return fail("one server only");
  // Raw control characters were refused at the start; these are the ones that came encoded, such
  // as "%0A".
  for (const std::string* part : {&parsed.host, &parsed.user, &parsed.dbname}) {
    if (HasControl(*part)) return fail("a control character in the host, user or database name");
  }
  return parsed;
}

std::string DatabaseUrl::Display() const {
  std::string text = "postgresql://";
  if (!user.empty()) text += PercentEncoded(user) + "@";
  const bool socket = !host.empty() && host.front() == '/';
  if (!socket) text += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != -1) text += ":" + std::to_string(port);
  text += "/" + PercentEncoded(dbname);
  if (socket) text += "?host=" + host;
  return text;
}

std::vector<std::pair<std::size_t, std::size_t>> PasswordSpans(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  const std::size_t marker = text.find("://");
  if (marker == std::string_view::npos) return spans;
  // Walks back over letters only, so the scheme is found behind "--database=" as well. The offsets
  // returned count from the start of the whole argument.
  std::size_t scheme = marker;
  while (scheme > 0 && std::isalpha(static_cast<unsigned char>(text[scheme - 1])) != 0) --scheme;
  const std::string_view name = text.substr(scheme, marker - scheme);
  if (!EqualsIgnoringCase(name, "postgresql") && !EqualsIgnoringCase(name, "postgres")) {
    return spans;
  }
  // USER:PASSWORD@: up to the last @ before the parameters, as a password may hold a / or an @
  // that was not percent-encoded (the URL is then refused, but its argument is still shown).
  const std::size_t authority = marker + 3;
  const std::size_t query = text.find('?', authority);
  // The search starts from the front of the argument, so an @ before the URL can turn up; the test
  // against `authority` drops it.
  const std::size_t at = text.substr(0, query).rfind('@');
  if (at != std::string_view::npos && at >= authority) {
    const std::size_t colon = text.find(':', authority);
    if (colon != std::string_view::npos && colon + 1 < at) {
      spans.emplace_back(colon + 1, at - colon - 1);
    }
  }
  if (query == std::string_view::npos) return spans;
  // ?NAME=VALUE&...: the names percent-decoded as the connection takes them, so that
  // "pass%77ord" is the password too.
  for (std::size_t key = query + 1; key <= text.size();) {
    const std::size_t end = std::min(text.find('&', key), text.size());
    const std::string_view pair = text.substr(key, end - key);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && equals + 1 < pair.size()) {
      std::string ignored;
      // A name that does not decode is passed over, and the reason with it: this function reports
      // no errors.
      const auto decoded = Decode(pair.substr(0, equals), ignored);
      if (decoded && *decoded == "password") {
        spans.emplace_back(key + equals + 1, pair.size() - equals - 1);
      }
    }
    key = end + 1;
  }
  return spans;
}

void MaskPasswordInArgument(char* argument) {
  // Each span is overwritten at its own length, so the terminating NUL and the other offsets stay
  // valid. The text is lost for good: main parses copies of the arguments before it calls this.
  for (const auto& [from, length] : PasswordSpans(argument)) {
    std::memset(argument + from, 'x', length);
  }
}

std::string WithoutPassword(std::string text) {
  // The driver hands libpq a connection string with "password='...'" (a ' or a \ in it escaped
  // by a \); should a message ever quote it, the value at that place goes. Nothing is searched
  // for by its text: a short password would take pieces of every word with it.
  static const std::string kKey = "password=";
  // The text may grow or shrink with each replacement, so its size is read anew on every round.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t found = std::string::npos;
    for (std::size_t i = at; i + kKey.size() <= text.size(); ++i) {
      if (EqualsIgnoringCase(std::string_view(text).substr(i, kKey.size()), kKey)) {
        found = i;
        break;
      }
    }
    if (found == std::string::npos) break;
    std::size_t from = found + kKey.size();
    std::size_t to = from;
    if (from < text.size() && text[from] == '\'') {
      ++from;
      to = from;
      while (to < text.size() && text[to] != '\'') to += text[to] == '\\' ? 2 : 1;
      // A backslash steps over two characters, so an escaped quote does not end the value; when it
      // is the last character, `to` lands past the end and is pulled back.
      to = std::min(to, text.size());
    } else {
      while (to < text.size() && text[to] != ' ' && text[to] != ';' && text[to] != '&' &&
             text[to] != '"') {
        ++to;
      }
    }
    // Only the value goes, its quotes stay: "password='a\'b' host=h" becomes "password='***'
    // host=h". The search resumes after the stars, so the same place is not found again.
    text.replace(from, to - from, "***");
    at = from + 3;
  }
  return text;
}

bool PasswordGoesInClear(const DatabaseUrl& url, std::string_view default_sslmode) {
  if (url.password.empty()) return false;
  // A view into `url` or the caller's text, with no copy; both outlive this call.
  const std::string_view mode = url.sslmode.empty() ? default_sslmode : url.sslmode;
  // libpq's default is prefer: TLS when the server offers it, else in clear.
  const bool may_be_clear =
      mode.empty() || mode == "disable" || mode == "allow" || mode == "prefer";
  if (!may_be_clear) return false;
  const std::string& host = url.host;
  // No host: libpq's unix socket (or PGHOST, which the URL does not show).
  const bool local = host.empty() || host.front() == '/' || host.front() == '@' ||
                     host == "localhost" || host == "127.0.0.1" || host == "::1";
  return !local;
}

}  // namespace kv318::cli
