#pragma once
#include <optional>
#include <string>
#include <string_view>

// Reading one form field of a request, as browsers send forms: looked up in a
// URL-encoded body, then the query string, then a multipart body; the first
// value found counts. Anything that does not parse counts as missing.
struct FormSource {
  std::string_view contentType;
  std::string_view target;  // path and query
  std::string_view body;
};

std::string formValue(const FormSource& request, std::string_view key);

// The value of key in a URL-encoded list (a=1&b=2); nothing if absent.
std::optional<std::string> queryValue(std::string_view query, std::string_view key);
// The value of the form-data part named key; nothing if absent.
std::optional<std::string> multipartValue(std::string_view contentType, std::string_view body,
                                          std::string_view key);
