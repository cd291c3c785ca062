// Command-line options in the one-dash syntax the programs share:
// "-pkt-bind=/x", "--pkt-bind /x" and "-debug" all work, and a bad option or
// -h gets the same messages and usage listing in every program that uses it.
//
//   dashopt::FlagSet fs("skerrow");
//   fs.StringVar(&root, "root", "data/", "root data directory");
//   fs.BoolVar(&debug, "debug", false, "sets log level to debug");
//   if (auto err = fs.Parse(args)) { ... err->message ... }
//   fs.Args();  // what follows the options
//
// Syntax: "-name" or "--name"; a value after "=" or as the next argument,
// except for booleans, which take a value only after "="; parsing stops at
// the first argument that is not an option (a lone "-" included) and after a
// lone "--", which is dropped. Numbers and durations are read as
// valuetext.h has them.
//
// Header-only and free of other dependencies: two programs share it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "valuetext/valuetext.h"

namespace dashopt {

using Duration = valuetext::Duration;

// A failed Parse. `help` is set for "-h"/"-help" (message "help requested"),
// for which nothing but the usage listing was printed.
struct ParseError {
  std::string message;
  bool help = false;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Where messages and the usage listing go; standard error by default.
  void SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }

  void BoolVar(bool* p, std::string name, bool value, std::string usage) {
    *p = value;
    Add(std::move(name), std::move(usage), Kind::Bool, [p](std::string_view s) {
      bool b;
      if (!valuetext::ParseBool(s, &b)) return std::optional<std::string>(valuetext::Quote(s) + " is not true or false");
      *p = b;
      return std::optional<std::string>();
    }, [p] { return std::string(*p ? "true" : "false"); });
  }

  void StringVar(std::string* p, std::string name, std::string value, std::string usage) {
    *p = std::move(value);
    Add(std::move(name), std::move(usage), Kind::String, [p](std::string_view s) {
      *p = std::string(s);
      return std::optional<std::string>();
    }, [p] { return *p; });
  }

  void Int64Var(int64_t* p, std::string name, int64_t value, std::string usage) {
    *p = value;
    Add(std::move(name), std::move(usage), Kind::Int, [p](std::string_view s) {
      int64_t v;
      switch (valuetext::ParseInt(s, &v)) {
        case valuetext::NumError::Syntax: return std::optional<std::string>(valuetext::NotAnInteger(s));
        case valuetext::NumError::Range: return std::optional<std::string>(valuetext::Quote(s) + " is out of range");
        case valuetext::NumError::None: break;
      }
      *p = v;
      return std::optional<std::string>();
    }, [p] { return std::to_string(*p); });
  }

  void DurationVar(Duration* p, std::string name, Duration value, std::string usage) {
    *p = value;
    Add(std::move(name), std::move(usage), Kind::Duration, [p](std::string_view s) {
      Duration v;
      if (auto why = valuetext::ParseDuration(s, &v)) return why;
      *p = v;
      return std::optional<std::string>();
    }, [p] { return valuetext::FormatDuration(*p); });
  }

  // Parses `args` (without the program name). On failure the message (not
  // for a help request) and the usage listing have been printed.
  std::optional<ParseError> Parse(const std::vector<std::string>& args) {
    parsed_ = true;
    args_ = args;
    pos_ = 0;
    for (;;) {
      std::optional<ParseError> err;
      if (!ParseOne(&err)) {
        args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
        return err;
      }
    }
  }

  bool Parsed() const { return parsed_; }
  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  const std::string& Name() const { return name_; }

  // The listing: "  -name type" and the help text on the next line behind a
  // tab (on the same line for one-letter booleans), with the default when it
  // is not the zero value; options in name order.
  void PrintDefaults() const {
    for (const auto& [name, f] : formal_) {
      std::string b = "  -" + name;
      std::string type = TypeName(f->kind);
      std::string usage = f->usage;
      // A back-quoted word in the help text names the value instead.
      size_t q1 = usage.find('`');
      if (q1 != std::string::npos) {
        size_t q2 = usage.find('`', q1 + 1);
        if (q2 != std::string::npos) {
          type = usage.substr(q1 + 1, q2 - q1 - 1);
          usage = usage.substr(0, q1) + type + usage.substr(q2 + 1);
        }
      }
      if (!type.empty()) b += " " + type;
      if (b.size() <= 4) b += "\t";
      else b += "\n    \t";
      for (char c : usage) {
        if (c == '\n') b += "\n    \t";
        else b += c;
      }
      if (!IsZero(f->kind, f->def)) {
        if (f->kind == Kind::String) b += " (default " + valuetext::Quote(f->def) + ")";
        else b += " (default " + f->def + ")";
      }
      b += "\n";
      Write(b);
    }
  }

  // "Usage of <name>:" and the listing.
  void PrintUsage() const {
    if (name_.empty()) Write("Usage:\n");
    else Write("Usage of " + name_ + ":\n");
    PrintDefaults();
  }

 private:
  enum class Kind { Bool, String, Int, Duration };
  struct Flag {
    std::string usage;
    Kind kind;
    std::function<std::optional<std::string>(std::string_view)> set;
    std::string def;
  };

  static std::string TypeName(Kind k) {
    switch (k) {
      case Kind::Bool: return "";
      case Kind::String: return "string";
      case Kind::Int: return "int";
      case Kind::Duration: return "duration";
    }
    return "value";
  }

  static bool IsZero(Kind k, const std::string& def) {
    switch (k) {
      case Kind::Bool: return def == "false";
      case Kind::String: return def.empty();
      case Kind::Int: return def == "0";
      case Kind::Duration: return def == "0s";
    }
    return false;
  }

  void Add(std::string name, std::string usage, Kind kind,
           std::function<std::optional<std::string>(std::string_view)> set,
           const std::function<std::string()>& current) {
    auto f = std::make_shared<Flag>(Flag{std::move(usage), kind, std::move(set), current()});
    formal_[std::move(name)] = std::move(f);
  }

  void Write(std::string_view s) const {
    if (out_) out_(s);
    else std::fwrite(s.data(), 1, s.size(), stderr);
  }

  ParseError Fail(std::string msg) {
    Write(msg + "\n");
    PrintUsage();
    return ParseError{std::move(msg), false};
  }

  // One option from args_[pos_]; false when parsing ends (with *err on failure).
  bool ParseOne(std::optional<ParseError>* err) {
    if (pos_ >= args_.size()) return false;
    const std::string s = args_[pos_];
    if (s.size() < 2 || s[0] != '-') return false;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses++;
      if (s.size() == 2) {
        pos_++;
        return false;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *err = Fail("malformed option " + s + ": an option is -name or --name");
      return false;
    }
    pos_++;
    bool has_value = false;
    std::string value;
    for (size_t i = 1; i < name.size(); i++) {
      if (name[i] == '=') {
        value = name.substr(i + 1);
        has_value = true;
        name.resize(i);
        break;
      }
    }
    auto it = formal_.find(name);
    if (it == formal_.end()) {
      if (name == "help" || name == "h") {
        PrintUsage();
        *err = ParseError{"help requested", true};
        return false;
      }
      *err = Fail("unknown option -" + name);
      return false;
    }
    Flag& f = *it->second;
    if (f.kind == Kind::Bool) {
      if (has_value) {
        if (auto e = f.set(value)) {
          *err = Fail("option -" + name + ": " + *e);
          return false;
        }
      } else if (auto e = f.set("true")) {
        *err = Fail("option -" + name + ": " + *e);
        return false;
      }
    } else {
      if (!has_value && pos_ < args_.size()) {
        has_value = true;
        value = args_[pos_++];
      }
      if (!has_value) {
        *err = Fail("option -" + name + " needs a value");
        return false;
      }
      if (auto e = f.set(value)) {
        *err = Fail("option -" + name + ": " + *e);
        return false;
      }
    }
    return true;
  }

  std::string name_;
  std::function<void(std::string_view)> out_;
  std::map<std::string, std::shared_ptr<Flag>> formal_;
  std::vector<std::string> args_;
  size_t pos_ = 0;
  bool parsed_ = false;
};

}  // namespace dashopt
