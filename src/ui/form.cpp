/*
 * Finds one named field by parsing the raw request text anew on each lookup. formValue picks the
 * sources, queryValue splits a URL-encoded list and multipartValue walks the parts of a body, with
 * headerParam reading both the boundary and the part names. The parsers return nullopt for a
 * missing or malformed value; formValue flattens that to an empty string, so its caller cannot
 * tell an empty field from an absent one.
 */
#include "ui/form.h"

#include <cctype>

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside s: for "%2" i + 2 equals the size, 2, and the whole text is
      // refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2B" gives 2 * 16 + 11 = 43, a plus sign. It goes straight to out, so it is not taken for
      // a space.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char may hold for non-ASCII bytes;
  // hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string mediaType(std::string_view contentType) {
  return lower(trim(contentType.substr(0, contentType.find(';'))));
}

// A parameter of a header value such as: form-data; name="machine".
std::optional<std::string> headerParam(std::string_view value, std::string_view param) {
  size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = value.substr(pos + 1);
    size_t next = rest.find(';');
    std::string_view item = trim(rest.substr(0, next));
    size_t eq = item.find('=');
    if (eq != std::string_view::npos && lower(trim(item.substr(0, eq))) == param) {
      std::string_view v = trim(item.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    // next counts from pos + 1. In "a; b=1; c" pos is 1 and next is 4, so the search goes on at
    // the ';' at index 6.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = unescape(pair.substr(0, eq));
    if (!k || *k != key) continue;
    auto v = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A value that does not decode leaves the loop running, so a later pair with the same key can
    // still answer.
    if (v) return v;
  }
  return std::nullopt;
}

std::optional<std::string> multipartValue(std::string_view contentType, std::string_view body,
                                          std::string_view key) {
  auto boundary = headerParam(contentType, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delimiter = "--" + *boundary;
  size_t pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") break;  // the closing delimiter
    size_t headersEnd = body.find("\r\n\r\n", pos);
    if (headersEnd == std::string_view::npos) break;
    // The line break before a delimiter belongs to the delimiter, so it is searched for with it
    // and stays out of the content. A part with no delimiter after it is dropped.
    size_t next = body.find("\r\n" + delimiter, headersEnd + 4);
    if (next == std::string_view::npos) break;
    // This begins with the line break after the delimiter, so the first line is empty and is
    // skipped for want of a colon.
    std::string_view headers = body.substr(pos, headersEnd - pos);
    std::string_view content = body.substr(headersEnd + 4, next - headersEnd - 4);
    std::optional<std::string> name, filename;
    for (size_t start = 0; start < headers.size();) {
      size_t end = headers.find("\r\n", start);
      std::string_view line = headers.substr(start, end - start);
      start = end == std::string_view::npos ? headers.size() : end + 2;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos ||
          lower(trim(line.substr(0, colon))) != "content-disposition")
        continue;
      std::string_view value = line.substr(colon + 1);
      name = headerParam(value, "name");
      filename = headerParam(value, "filename");
    }
    if (name == key && !filename) return std::string(content);
    // Steps over the line break only, leaving pos on the delimiter as the top of the loop expects.
    pos = next + 2;
  }
  return std::nullopt;
}

// A field that is present but empty ends the search: "machine=" in the body hides a machine in the
// query.
std::string formValue(const FormSource& request, std::string_view key) {
  std::string type = mediaType(request.contentType);
  if (type == "application/x-www-form-urlencoded")
    if (auto v = queryValue(request.body, key)) return *v;
  if (size_t q = request.target.find('?'); q != std::string_view::npos)
    if (auto v = queryValue(request.target.substr(q + 1), key)) return *v;
  if (type == "multipart/form-data")
    if (auto v = multipartValue(request.contentType, request.body, key)) return *v;
  return "";
}
