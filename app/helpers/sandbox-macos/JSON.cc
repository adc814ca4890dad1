#include "app/helpers/sandbox-macos/JSON.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace corvex {

namespace {

// Integral numbers below this magnitude are written as integers.
constexpr double kTwoTo53 = 9007199254740992.0;

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at `i`, or 0 when the bytes there are ill-formed; in
// that case `*subpart` receives the length of the maximal subpart to replace.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i, std::size_t* subpart) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  *subpart = 1;
  if (lead < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char c = byte(i + k);
    const unsigned char low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
    if (c < low || c > high) return 0;
    *subpart = k + 1;
  }
  return need + 1;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  JSON parseDocument() {
    skipSpace();
    JSON value = parseValue(0);
    skipSpace();
    if (pos_ != text_.size()) fail("unexpected " + describeHere() + " after the value");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw JSONSyntaxError(what + " at offset " + std::to_string(pos_));
  }
  [[noreturn]] void failAt(std::size_t at, const std::string& what) const {
    throw JSONSyntaxError(what + " at offset " + std::to_string(at));
  }

  std::string describeHere() const {
    if (pos_ >= text_.size()) return "end of input";
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c >= 0x21 && c < 0x7F) return std::string("character '") + static_cast<char>(c) + "'";
    static const char* hex = "0123456789ABCDEF";
    return std::string("byte 0x") + hex[c >> 4] + hex[c & 0xF];
  }

  void skipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool consumeLiteral(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  JSON parseValue(int depth) {
    if (pos_ >= text_.size()) fail("unexpected end of input");
    switch (text_[pos_]) {
      case '{':
        return parseObject(depth + 1);
      case '[':
        return parseArray(depth + 1);
      case '"':
        return JSON(parseString());
      case 't':
        if (consumeLiteral("true")) return JSON(true);
        break;
      case 'f':
        if (consumeLiteral("false")) return JSON(false);
        break;
      case 'n':
        if (consumeLiteral("null")) return JSON();
        break;
      default:
        if (text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9')) return parseNumber();
        break;
    }
    fail("unexpected " + describeHere());
  }

  JSON parseObject(int depth) {
    if (depth > JSON::kMaxDepth) fail("nesting deeper than " + std::to_string(JSON::kMaxDepth));
    ++pos_;
    JSON::Object object;
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return JSON(std::move(object));
    }
    while (true) {
      skipSpace();
      if (pos_ >= text_.size() || text_[pos_] != '"')
        fail("expected a key string, found " + describeHere());
      std::string key = parseString();
      skipSpace();
      if (pos_ >= text_.size() || text_[pos_] != ':') fail("expected ':', found " + describeHere());
      ++pos_;
      skipSpace();
      object.insert_or_assign(std::move(key), parseValue(depth));
      skipSpace();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return JSON(std::move(object));
      }
      fail("expected ',' or '}', found " + describeHere());
    }
  }

  JSON parseArray(int depth) {
    if (depth > JSON::kMaxDepth) fail("nesting deeper than " + std::to_string(JSON::kMaxDepth));
    ++pos_;
    JSON::Array array;
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return JSON(std::move(array));
    }
    while (true) {
      skipSpace();
      array.push_back(parseValue(depth));
      skipSpace();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return JSON(std::move(array));
      }
      fail("expected ',' or ']', found " + describeHere());
    }
  }

  unsigned parseHex4() {
    if (text_.size() - pos_ < 4) fail("incomplete \\u escape");
    unsigned value = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[pos_ + k];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("bad hex digit in \\u escape");
      }
    }
    pos_ += 4;
    return value;
  }

  std::string parseString() {
    const std::size_t start = pos_;
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) failAt(start, "unterminated string");
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("unescaped control character in string");
      if (c != '\\') {
        // Copy the run of plain bytes in one go; the input is valid UTF-8 already.
        std::size_t end = pos_ + 1;
        while (end < text_.size()) {
          const unsigned char d = static_cast<unsigned char>(text_[end]);
          if (d == '"' || d == '\\' || d < 0x20) break;
          ++end;
        }
        out.append(text_.substr(pos_, end - pos_));
        pos_ = end;
        continue;
      }
      const std::size_t escapeAt = pos_;
      ++pos_;
      if (pos_ >= text_.size()) failAt(start, "unterminated string");
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t cp = parseHex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) failAt(escapeAt, "unpaired surrogate escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") failAt(escapeAt, "unpaired surrogate escape");
            pos_ += 2;
            const char32_t low = parseHex4();
            if (low < 0xDC00 || low > 0xDFFF) failAt(escapeAt, "unpaired surrogate escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUTF8(out, cp);
          break;
        }
        default:
          failAt(escapeAt, "bad escape in string");
      }
    }
  }

  JSON parseNumber() {
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      failAt(start, "bad number");
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) failAt(start, "bad number");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) failAt(start, "bad number");
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    double value = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec == std::errc::result_out_of_range) {
      // Tell overflow from underflow: only too large a magnitude is refused; numbers too small
      // for a float become zero of their sign, as strtod gives them.
      const std::string copy(token);
      errno = 0;
      value = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(value)) {
        std::string shown(token.substr(0, 40));
        if (token.size() > 40) shown += "...";
        failAt(start, "number " + shown + " is out of range");
      }
    } else if (ec != std::errc() || end != token.data() + token.size()) {
      failAt(start, "bad number");
    }
    return JSON(value);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

void writeString(std::string& out, const std::string& s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const char* escape = nullptr;
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '/':
        escape = "\\/";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      default:
        break;
    }
    if (!escape && c >= 0x20) continue;
    out.append(s, run, i - run);
    run = i + 1;
    if (escape) {
      out += escape;
    } else {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  out.append(s, run, std::string::npos);
  out += '"';
}

bool writeNumber(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  char buffer[64];
  std::to_chars_result result;
  if (std::trunc(value) == value && std::fabs(value) < kTwoTo53) {
    result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(value));
  } else {
    result = std::to_chars(buffer, buffer + sizeof buffer, value);
  }
  out.append(buffer, result.ptr);
  return true;
}

bool writeValue(std::string& out, const JSON& value) {
  switch (value.kind()) {
    case JSON::Kind::boolean:
      out += *value.boolValue() ? "true" : "false";
      return true;
    case JSON::Kind::number:
      return writeNumber(out, *value.numberValue());
    case JSON::Kind::string:
      writeString(out, *value.stringValue());
      return true;
    case JSON::Kind::array: {
      out += '[';
      bool first = true;
      for (const JSON& element : *value.arrayValue()) {
        if (!first) out += ',';
        first = false;
        if (!writeValue(out, element)) return false;
      }
      out += ']';
      return true;
    }
    case JSON::Kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, element] : *value.objectValue()) {
        if (!first) out += ',';
        first = false;
        writeString(out, key);
        out += ':';
        if (!writeValue(out, element)) return false;
      }
      out += '}';
      return true;
    }
    case JSON::Kind::null:
      out += "null";
      return true;
  }
  return false;
}

}  // namespace

const JSON* JSON::find(std::string_view key) const noexcept {
  const Object* object = objectValue();
  if (!object) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

JSON JSON::parse(std::string_view text) { return Parser(text).parseDocument(); }

std::optional<std::string> JSON::serialize() const {
  std::string out;
  if (!writeValue(out, *this)) return std::nullopt;
  return out;
}

std::string repairUTF8(std::string_view bytes) {
  std::size_t i = 0;
  std::size_t subpart = 0;
  // Fast path: most lines are valid already.
  while (i < bytes.size()) {
    const std::size_t n = utf8SequenceLength(bytes, i, &subpart);
    if (n == 0) break;
    i += n;
  }
  if (i == bytes.size()) return std::string(bytes);
  std::string out(bytes.substr(0, i));
  while (i < bytes.size()) {
    const std::size_t n = utf8SequenceLength(bytes, i, &subpart);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += subpart;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace corvex
