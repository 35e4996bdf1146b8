#include "flags.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace {

std::optional<bool> parseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

std::optional<double> parseFloat(const std::string& v) {
  if (v.empty() || std::isspace(static_cast<unsigned char>(v[0]))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (end != v.c_str() + v.size() || errno == ERANGE) return std::nullopt;
  return d;
}

bool* boolFlag(Options& o, std::string_view name) {
  if (name == "no-net-config") return &o.noNetConfig;
  if (name == "no-browser") return &o.noBrowser;
  if (name == "skip-step1") return &o.skipStep1;
  return nullptr;
}

ParsedFlags bad(std::string complaint) {
  return {ParsedFlags::Bad, {}, complaint + "\n" + usage()};
}

}  // namespace

std::string usage() {
  return "Usage of tolvaris-rescue:\n"
         "  -max-hours float\n"
         "    \tstop an action by itself after this many hours (default 8)\n"
         "  -no-browser\n"
         "    \tprint the page address instead of opening it\n"
         "  -no-net-config\n"
         "    \tdo not change the network settings\n"
         "  -skip-step1\n"
         "    \tunlock step 2, only when support asks for it\n";
}

ParsedFlags parseFlags(const std::vector<std::string>& args) {
  ParsedFlags result;
  Options& o = result.options;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t hyphens = arg[1] == '-' ? 2 : 1;
    if (arg == "--") break;
    std::string_view name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return bad(fmt::format("bad flag syntax: {}", arg));
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return {ParsedFlags::Help, {}, usage()};
    if (bool* flag = boolFlag(o, name)) {
      if (!value) {
        *flag = true;
        continue;
      }
      auto b = parseBool(*value);
      if (!b)
        return bad(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      *flag = *b;
      continue;
    }
    if (name != "max-hours") return bad(fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      if (i + 1 == args.size()) return bad("flag needs an argument: -max-hours");
      value = args[++i];
    }
    auto hours = parseFloat(*value);
    if (!hours)
      return bad(fmt::format("invalid value \"{}\" for flag -max-hours: parse error", *value));
    o.maxHours = *hours;
  }
  return result;
}
