/*
 * Turns the TOML text of the service configuration into a Config and answers questions about it.
 * ReadConfig reads the file and hands its text to ParseConfig, whose DecodeTable walks the parsed
 * table, looks each key up in the FieldsOf list of the record being filled, and calls that field's
 * decoder. Decoders of nested tables come back to DecodeTable with a longer section path, so an
 * error names the exact place, and the first error ends the walk. The remaining functions take a
 * finished Config and derive values from it, filling in defaults where a setting is zero or empty.
 * They change nothing in it; the static data here are the field lists and empty fallback records.
 */
#include "config/config.h"

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <concepts>
#include <cstring>
#include <limits>

#include "core/context.h"
#include "core/json_writer.h"

namespace config {
namespace {

using core::ErrorKind;
using core::Status;

// Key-matching form of a name: lower case, underscores dropped.
std::string Normalize(std::string_view name) {
  // Both sides of a key comparison go through here: trans_adj_arrears_coa from the file and the
  // member name TransADJArrearsCOA both become "transadjarrearscoa". Two members of one record
  // must therefore differ in more than case and underscores.
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes of 0x80 and up have where char is signed.
    if (c != '_') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Section "coms" and key "email" give "coms.email"; at top level the section is empty and the key
// stands alone, without a leading dot.
std::string JoinPath(std::string_view section, std::string_view key) {
  std::string out(section);
  if (!out.empty()) out += '.';
  out += key;
  return out;
}

// Where a value sits in the file, for error texts.
struct Where {
  // Both members are views, so the strings behind them must outlive the Where; callers keep a
  // joined path in a local or in a temporary of the same full expression.
  std::string_view section;  // empty at top level
  std::string_view key;
};

// The key appears as the file spells it, not normalized, so the user can search for it: key "port"
// in section "coms.email.north".
std::string Describe(const Where& w) {
  std::string out = "key \"";
  out += w.key;
  out += '"';
  if (!w.section.empty()) {
    out += " in section \"";
    out += w.section;
    out += '"';
  }
  return out;
}

// The words are those a user knows from TOML, as they go straight into error texts.
std::string_view KindName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

// Gives texts such as: key "retry_count" in section "coms.email.north": expected integer, found
// string.
std::unexpected<core::Error> Mismatch(const Where& w, std::string_view expected,
                                      const toml::node& n) {
  std::string msg = Describe(w);
  msg += ": expected ";
  msg += expected;
  msg += ", found ";
  msg += KindName(n);
  return core::Fail(ErrorKind::kInvalid, std::move(msg));
}

// One field of a record: its key-matching name and how to decode into it.
template <class R>
struct FieldInfo {
  // Must already be normalized, since DecodeTable compares it byte for byte with the normalized
  // key.
  std::string name;
  Status (*decode)(const Where&, const toml::node&, R&);
};

// FieldsOf<R>::Get() lists the fields of a record type.
template <class R>
struct FieldsOf;

// Tells records from plain values, so that overload resolution sends a struct member to the table
// decoder and a string, bool or integer to its own Decode.
template <class R>
concept Record = requires {
  FieldsOf<R>::Get();
};

// Declared ahead because the two go round in a circle: DecodeTable calls a field's decoder, and
// the Decode overloads for tables call DecodeTable.
template <Record R>
Status DecodeTable(std::string_view section, const toml::table& table, R& out);

// The Decode overloads do no conversion between kinds: port = "25" is refused for an integer
// member, and so is 25 for a text. On a mismatch out keeps its value.
Status Decode(const Where& w, const toml::node& n, std::string& out) {
  const auto* v = n.as_string();
  if (v == nullptr) return Mismatch(w, "string", n);
  out = v->get();
  return {};
}

Status Decode(const Where& w, const toml::node& n, bool& out) {
  const auto* v = n.as_boolean();
  if (v == nullptr) return Mismatch(w, "boolean", n);
  out = v->get();
  return {};
}

// Takes members of different widths; bool is not a signed integral type and goes to its own
// overload.
template <std::signed_integral I>
Status Decode(const Where& w, const toml::node& n, I& out) {
  const auto* v = n.as_integer();
  if (v == nullptr) return Mismatch(w, "integer", n);
  const int64_t value = v->get();
  // TOML integers arrive as 64 bits, so a narrower member needs this check before the cast below:
  // 200 for the int8_t SMSRetryWindow fails with "200 out of range for 8-bit integer" instead of
  // wrapping to a negative number.
  if (value < std::numeric_limits<I>::min() || value > std::numeric_limits<I>::max()) {
    return core::Fail(ErrorKind::kInvalid, Describe(w) + ": " + std::to_string(value) +
                                               " out of range for " +
                                               std::to_string(sizeof(I) * 8) + "-bit integer");
  }
  out = static_cast<I>(value);
  return {};
}

Status Decode(const Where& w, const toml::node& n, std::vector<std::string>& out) {
  const auto* arr = n.as_array();
  if (arr == nullptr) return Mismatch(w, "array of strings", n);
  // Collected aside and moved into out at the end, so a bad element leaves out untouched. An empty
  // array is valid and gives an empty list.
  std::vector<std::string> items;
  items.reserve(arr->size());
  for (size_t i = 0; i < arr->size(); ++i) {
    const auto* s = (*arr)[i].as_string();
    if (s == nullptr) {
      return core::Fail(ErrorKind::kInvalid, Describe(w) + ": element " + std::to_string(i) +
                                                 ": expected string, found " +
                                                 std::string(KindName((*arr)[i])));
    }
    items.push_back(s->get());
  }
  out = std::move(items);
  return {};
}

// A table whose sub-tables are named by portal (or database) and each
// decoded into a record.
template <Record R>
Status Decode(const Where& w, const toml::node& n, std::map<std::string, R>& out) {
  const auto* table = n.as_table();
  if (table == nullptr) return Mismatch(w, "table", n);
  // Kept in a local because the Where built in the loop holds a view of it.
  const std::string path = JoinPath(w.section, w.key);
  for (auto&& [name, value] : *table) {
    const auto* sub = value.as_table();
    if (sub == nullptr) return Mismatch(Where{path, name.str()}, "table", value);
    // The sub-table's name becomes the map key exactly as written, without Normalize, so later
    // lookups by portal or database must match its case and underscores. The entry is created
    // before decoding: an empty [ami_config.north] still yields an entry with zero values, which
    // FindAmi tells apart from no entry.
    if (auto s = DecodeTable(JoinPath(path, name.str()), *sub, out[std::string(name.str())]); !s) {
      return s;
    }
  }
  return {};
}

// A section decoded into a record.
template <Record R>
Status Decode(const Where& w, const toml::node& n, R& out) {
  const auto* table = n.as_table();
  if (table == nullptr) return Mismatch(w, "table", n);
  // The joined path is a temporary that lives until DecodeTable returns, long enough for the views
  // taken of it.
  return DecodeTable(JoinPath(w.section, w.key), *table, out);
}

// Wraps a member pointer into a plain function, so that members of different types fit the one
// function pointer type of FieldInfo. The type of the member picks the Decode overload at compile
// time.
template <class R, auto Member>
Status DecodeMember(const Where& w, const toml::node& n, R& out) {
  return Decode(w, n, out.*Member);
}

// Goes through the keys present in the table, not through the fields, which is why absent keys
// keep the record's initial values and unknown ones are caught. On failure out may be partly
// filled; ParseConfig drops it then.
template <Record R>
Status DecodeTable(std::string_view section, const toml::table& table, R& out) {
  const auto& fields = FieldsOf<R>::Get();
  for (auto&& [key, value] : table) {
    const std::string name = Normalize(key.str());
    // A linear search is enough here: the lists are short.
    auto it = std::ranges::find(fields, name, &FieldInfo<R>::name);
    if (it == fields.end()) {
      std::string msg = "unknown key \"";
      msg += key.str();
      msg += '"';
      if (!section.empty()) {
        msg += " in section \"";
        msg += section;
        msg += '"';
      }
      return core::Fail(ErrorKind::kInvalid, std::move(msg));
    }
    // The decoder gets the key in the file's spelling, for its error text. The first failure is
    // returned at once, so later keys go unchecked until it is mended.
    if (auto s = it->decode(Where{section, key.str()}, value, out); !s) return s;
  }
  return {};
}

// A TCP port of a portal's SMTP server: 1 to 65535.
Status DecodeSmtpPort(const Where& w, const toml::node& n, EmailConfig& out) {
  // Read into 64 bits first, so a number too large for the int32_t member still gets the port
  // message, and the cast after the range check loses nothing.
  int64_t value = 0;
  if (auto s = Decode(w, n, value); !s) return s;
  if (value < 1 || value > 65535) {
    return core::Fail(ErrorKind::kInvalid,
                      Describe(w) + ": " + std::to_string(value) + " is no port (1 to 65535)");
  }
  out.Port = static_cast<int32_t>(value);
  return {};
}

// Seconds between attempts: a list of integers, each 0 or more.
Status DecodeRetrySpacing(const Where& w, const toml::node& n, EmailConfig& out) {
  // Has its own loop because the general list decoder takes strings. An empty array passes and
  // leaves the list empty, which selects the default spacing.
  const auto* arr = n.as_array();
  if (arr == nullptr) return Mismatch(w, "array of integers", n);
  std::vector<int64_t> items;
  items.reserve(arr->size());
  for (size_t i = 0; i < arr->size(); ++i) {
    const auto* v = (*arr)[i].as_integer();
    // The null test must come first; the message below repeats it to name either the wrong kind or
    // the negative number, as in "element 1: expected seconds (0 or more), found -5".
    if (v == nullptr || v->get() < 0) {
      return core::Fail(ErrorKind::kInvalid, Describe(w) + ": element " + std::to_string(i) +
                                                 ": expected seconds (0 or more), found " +
                                                 (v == nullptr ? std::string(KindName((*arr)[i]))
                                                               : std::to_string(v->get())));
    }
    items.push_back(v->get());
  }
  out.RetrySpacing = std::move(items);
  return {};
}

// A size, count or time of the service whose 0 stands for its default: 0 or
// more. A negative one stops start-up like any other invalid setting (it
// would otherwise be taken as the default without a word). what names the
// unit ("bytes", "seconds", "requests").
template <class R, int64_t R::*Member, const char* what>
Status DecodeZeroOrMore(const Where& w, const toml::node& n, R& out) {
  int64_t value = 0;
  if (auto s = Decode(w, n, value); !s) return s;
  if (value < 0) {
    return core::Fail(ErrorKind::kInvalid, Describe(w) + ": expected " + what +
                                               " (0 or more, 0: the default), found " +
                                               std::to_string(value));
  }
  out.*Member = value;
  return {};
}
// Named arrays are needed because a string literal cannot be a template argument of
// DecodeZeroOrMore.
constexpr char kBytes[] = "bytes";
constexpr char kSeconds[] = "seconds";
constexpr char kFiles[] = "files";
constexpr char kReadings[] = "readings";
constexpr char kRequests[] = "requests";

// A domain name (letters, digits, hyphens; labels of 1 to 63 between dots;
// at most 253 in all) or an address literal of RFC 5321 ("[192.0.2.1]",
// "[IPv6:2001:db8::1]").
bool EhloNameOk(std::string_view name) {
  // A name of two characters or fewer, such as "[]", skips this branch and fails below, where
  // brackets are not allowed.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    std::string_view inner = name.substr(1, name.size() - 2);
    const bool v6 = inner.starts_with("IPv6:");
    // Drops the five characters of "IPv6:". Only the set of characters is checked after that:
    // digits and dots, and for IPv6 hex digits and colons too, the dot staying allowed for forms
    // like ::ffff:192.0.2.1.
    if (v6) inner.remove_prefix(5);
    if (inner.empty()) return false;
    for (const char c : inner) {
      const bool ok = std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '.' ||
                      (v6 && (std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':'));
      if (!ok) return false;
    }
    return true;
  }
  if (name.empty() || name.size() > 253) return false;
  // Length of the current label so far; 0 means at its start.
  size_t label = 0;
  char last = '.';
  for (const char c : name) {
    if (c == '.') {
      // Ends a label: "a..b" and ".a" fail on the empty label, "a-.b" on the hyphen before the
      // dot.
      if (label == 0 || last == '-') return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-') {
      if (label == 0 && c == '-') return false;
      if (++label > 63) return false;
    } else {
      return false;
    }
    last = c;
  }
  // The last label has no dot after it to trigger the checks in the loop, so they are repeated
  // here; "example.com." fails because its last label is empty.
  return label > 0 && last != '-';
}

Status DecodeEhloName(const Where& w, const toml::node& n, ComsConfig& out) {
  std::string value;
  if (auto s = Decode(w, n, value); !s) return s;
  // An empty name passes, since it stands for the machine's own name.
  if (!value.empty() && !EhloNameOk(value)) {
    return core::Fail(ErrorKind::kInvalid,
                      Describe(w) + ": \"" + value + "\" is no domain name or address literal");
  }
  out.EhloName = std::move(value);
  return {};
}

// A field's key-matching name is its C++ name, normalized.
#define CONFIG_FIELD(R, member) \
  FieldInfo<R> { Normalize(#member), &DecodeMember<R, &R::member> }

// Each specialization builds its list once, on the first call, and returns the same one
// afterwards. A new member of a record needs an entry here too, or its key is refused as unknown.
// The specialization of a nested record must stand above that of the record holding it, because
// naming the decoder of the outer member already instantiates the inner one.
template <>
struct FieldsOf<DatabaseConfig> {
  static const std::vector<FieldInfo<DatabaseConfig>>& Get() {
    using R = DatabaseConfig;
    static const std::vector<FieldInfo<R>> fields = {
        CONFIG_FIELD(R, Name),     CONFIG_FIELD(R, Host),    CONFIG_FIELD(R, User),
        CONFIG_FIELD(R, Passwd),   CONFIG_FIELD(R, Port),    CONFIG_FIELD(R, Driver),
        CONFIG_FIELD(R, TimeZone), CONFIG_FIELD(R, Enabled),
    };
    return fields;
  }
};

template <>
struct FieldsOf<DataRetention> {
  static const std::vector<FieldInfo<DataRetention>>& Get() {
    using R = DataRetention;
    static const std::vector<FieldInfo<R>> fields = {
        CONFIG_FIELD(R, MQPurgeFreq),
        CONFIG_FIELD(R, MQExpireFreq),
    };
    return fields;
  }
};

// Port and RetrySpacing have decoders of their own for their ranges; CONFIG_FIELD would check just
// the kind and the integer width.
template <>
struct FieldsOf<EmailConfig> {
  static const std::vector<FieldInfo<EmailConfig>>& Get() {
    using R = EmailConfig;
    static const std::vector<FieldInfo<R>> fields = {
        CONFIG_FIELD(R, FromAddr),   CONFIG_FIELD(R, MailFrom),
        CONFIG_FIELD(R, Server),     FieldInfo<R>{Normalize("Port"), &DecodeSmtpPort},
        CONFIG_FIELD(R, Username),   CONFIG_FIELD(R, Password),
        CONFIG_FIELD(R, RetryCount), FieldInfo<R>{Normalize("RetrySpacing"), &DecodeRetrySpacing},
    };
    return fields;
  }
};

// Port is a text here, unlike in EmailConfig, so port = 80 without quotes is refused.
template <>
struct FieldsOf<SMSConfig> {
  static const std::vector<FieldInfo<SMSConfig>>& Get() {
    using R = SMSConfig;
    static const std::vector<FieldInfo<R>> fields = {
        CONFIG_FIELD(R, SendMethod),    CONFIG_FIELD(R, User),
        CONFIG_FIELD(R, Passwd),        CONFIG_FIELD(R, APIID),
        CONFIG_FIELD(R, From),          CONFIG_FIELD(R, URL),
        CONFIG_FIELD(R, Port),          CONFIG_FIELD(R, RegionCode),
        CONFIG_FIELD(R, TwilioDebug),   CONFIG_FIELD(R, SMSRetryWindow),
        CONFIG_FIELD(R, ClickatellURL), CONFIG_FIELD(R, TwilioLookupURL),
    };
    return fields;
  }
};

template <>
struct FieldsOf<AMIConfig> {
  static const std::vector<FieldInfo<AMIConfig>>& Get() {
    using R = AMIConfig;
    static const std::vector<FieldInfo<R>> fields = {
        CONFIG_FIELD(R, DiscoMode),          CONFIG_FIELD(R, DiscoDeadline),
        CONFIG_FIELD(R, DiscoSaturday),      CONFIG_FIELD(R, DiscoSunday),
        CONFIG_FIELD(R, MlppSetcreditDelay), CONFIG_FIELD(R, ReadAvgDaysMin),
        CONFIG_FIELD(R, ReadUsageThreshold), CONFIG_FIELD(R, ReadMaxPerc),
        CONFIG_FIELD(R, ReadMinPerc),        CONFIG_FIELD(R, ReadMaxUsage),
    };
    return fields;
  }
};

template <>
struct FieldsOf<STSConfig> {
  static const std::vector<FieldInfo<STSConfig>>& Get() {
    using R = STSConfig;
    static const std::vector<FieldInfo<R>> fields = {
        CONFIG_FIELD(R, GenFakeTokens),
        CONFIG_FIELD(R, DefaultSgc),
    };
    return fields;
  }
};

template <>
struct FieldsOf<Portal> {
  static const std::vector<FieldInfo<Portal>>& Get() {
    using R = Portal;
    static const std::vector<FieldInfo<R>> fields = {
        CONFIG_FIELD(R, Logic),
        CONFIG_FIELD(R, TransADJArrearsCOA),
        CONFIG_FIELD(R, Lang),
    };
    return fields;
  }
};

template <>
struct FieldsOf<SSLConfig> {
  static const std::vector<FieldInfo<SSLConfig>>& Get() {
    using R = SSLConfig;
    static const std::vector<FieldInfo<R>> fields = {
        CONFIG_FIELD(R, Cert),
        CONFIG_FIELD(R, Key),
    };
    return fields;
  }
};

// Email and SMS are maps, so [coms.email.north] passes through DecodeTable for coms, the map
// decoder for email and DecodeTable again for north.
template <>
struct FieldsOf<ComsConfig> {
  static const std::vector<FieldInfo<ComsConfig>>& Get() {
    using R = ComsConfig;
    static const std::vector<FieldInfo<R>> fields = {
        CONFIG_FIELD(R, SendEmail),
        CONFIG_FIELD(R, SendSMS),
        CONFIG_FIELD(R, Email),
        CONFIG_FIELD(R, SMS),
        FieldInfo<R>{Normalize("EhloName"), &DecodeEhloName},
    };
    return fields;
  }
};

// The root record, matched against the top-level keys. Limits whose 0 selects a default use
// DecodeZeroOrMore, which needs an int64_t member; the other integers accept negative values as
// well.
template <>
struct FieldsOf<Config> {
  static const std::vector<FieldInfo<Config>>& Get() {
    using R = Config;
    static const std::vector<FieldInfo<R>> fields = {
        CONFIG_FIELD(R, Port),
        CONFIG_FIELD(R, Submetering),
        CONFIG_FIELD(R, ForcePortal),
        CONFIG_FIELD(R, MaxMeterPerCustomer),
        CONFIG_FIELD(R, ManageTrinity),
        CONFIG_FIELD(R, Fixed),
        CONFIG_FIELD(R, NewCustomer),
        CONFIG_FIELD(R, Slam),
        CONFIG_FIELD(R, GiveMe5Allowed),
        CONFIG_FIELD(R, Logic),
        CONFIG_FIELD(R, Debug),
        CONFIG_FIELD(R, SystemUserToken),
        CONFIG_FIELD(R, FcmToken),
        CONFIG_FIELD(R, FcmURL),
        CONFIG_FIELD(R, SSL),
        CONFIG_FIELD(R, Database),
        CONFIG_FIELD(R, DataRetention),
        CONFIG_FIELD(R, Coms),
        CONFIG_FIELD(R, AmiConfig),
        CONFIG_FIELD(R, StsConfig),
        CONFIG_FIELD(R, FifoPrefix),
        CONFIG_FIELD(R, Portals),
        CONFIG_FIELD(R, UserInitialPassword),
        CONFIG_FIELD(R, InstanceID),
        FieldInfo<R>{Normalize("LeaseSeconds"), &DecodeZeroOrMore<R, &R::LeaseSeconds, kSeconds>},
        FieldInfo<R>{Normalize("MaxHeavyRequests"),
                     &DecodeZeroOrMore<R, &R::MaxHeavyRequests, kRequests>},
        FieldInfo<R>{Normalize("RequestBodyBudget"),
                     &DecodeZeroOrMore<R, &R::RequestBodyBudget, kBytes>},
        FieldInfo<R>{Normalize("SmallBodyLimit"), &DecodeZeroOrMore<R, &R::SmallBodyLimit, kBytes>},
        CONFIG_FIELD(R, SpoolFolder),
        FieldInfo<R>{Normalize("BodyBuffer"), &DecodeZeroOrMore<R, &R::BodyBuffer, kBytes>},
        FieldInfo<R>{Normalize("SpoolBudget"), &DecodeZeroOrMore<R, &R::SpoolBudget, kBytes>},
        FieldInfo<R>{Normalize("ReadBacklogFiles"),
                     &DecodeZeroOrMore<R, &R::ReadBacklogFiles, kFiles>},
        FieldInfo<R>{Normalize("ReadBacklogReads"),
                     &DecodeZeroOrMore<R, &R::ReadBacklogReads, kReadings>},
        CONFIG_FIELD(R, TrustedProxies),
    };
    return fields;
  }
};

#undef CONFIG_FIELD

// The text of an errno value as the Go runtime words it (lower-case start).
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // "No such file or directory" becomes "no such file or directory", to read on after the colon of
  // the message.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// URL query-component escaping: unreserved bytes kept, blank as '+',
// everything else as %XX.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Made unsigned so that the shift below gives an index of 0 to 15 for bytes of 0x80 and up
    // too: 0xC3 becomes "%C3", and the slash of a time zone "%2F".
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

// Null means the portal has no ami_config table, which the threshold getters turn into 0. The
// pointer is into cfg and lives no longer than its entry.
const AMIConfig* FindAmi(const Config& cfg, std::string_view portal) {
  auto it = cfg.AmiConfig.find(std::string(portal));
  return it == cfg.AmiConfig.end() ? nullptr : &it->second;
}

}  // namespace

core::Result<Config> ParseConfig(std::string_view toml_text) {
  toml::table root;
  // toml++ reports syntax errors by exception here; they are turned into a Result so that callers
  // have one way to handle failure.
  try {
    root = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return core::Fail(ErrorKind::kInvalid, "toml: line " + std::to_string(at.line) + ", column " +
                                               std::to_string(at.column) + ": " +
                                               std::string(e.description()));
  }
  Config cfg;
  // The empty section name marks the top level and keeps error texts free of a section part.
  if (auto s = DecodeTable("", root, cfg); !s) return std::unexpected(s.error());
  return cfg;
}

core::Result<Config> ReadConfig(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file gets its own kind so that a caller can tell it from one that exists but
    // cannot be opened.
    const ErrorKind kind = errno == ENOENT ? ErrorKind::kNotFound : ErrorKind::kInternal;
    return core::Fail(kind, "error reading config file: open " + path + ": " + ErrnoText(errno));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return core::Fail(ErrorKind::kInternal,
                        "error reading conifg file: read " + path + ": " + ErrnoText(err));
    }
  }
  auto cfg = ParseConfig(text);
  // The descriptor is still open at this point, so both outcomes of the parse have to close it.
  if (!cfg) {
    ::close(fd);
    return core::Fail(core::Wrap(cfg.error(), "error parsing config file"));
  }
  // A failed close fails the whole call, even though the configuration has been decoded.
  if (::close(fd) != 0) {
    return core::Fail(ErrorKind::kInternal, "warning file \"" + path + "\" not closed: close " +
                                                path + ": " + ErrnoText(errno));
  }
  return cfg;
}

core::Status CheckSecrets(const Config& cfg) {
  // An exact comparison, so the message can quote the token: what it shows is the published
  // example, not a secret.
  if (cfg.SystemUserToken == kExampleSystemToken) {
    return core::Fail(ErrorKind::kInvalid,
                      "system_user_token is the placeholder \"" + std::string(kExampleSystemToken) +
                          "\" of config.example.toml, which anyone can read: set a secret token "
                          "of your own (scripts/run.sh writes a random one)");
  }
  return {};
}

std::string GenerateDSN(const Config& cfg, std::string_view name) {
  // Stands in for a name that is not configured; the result is then just "?parseTime=true&loc=".
  // Static, because db may refer to it.
  static const DatabaseConfig kNone;
  auto it = cfg.Database.find(std::string(name));
  const DatabaseConfig& db = it == cfg.Database.end() ? kNone : it->second;
  std::string dsn;
  std::string driver = db.Driver;
  for (char& c : driver) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The driver's case does not matter. User app, password pw, host db1, port 3306, name crm and
  // time zone Europe/Paris give "app:pw@tcp(db1:3306)/crm?parseTime=true&loc=Europe%2FParis"; with
  // port 0 and a socket path as host the middle part is "@unix(/run/mysqld/mysqld.sock)/".
  if (driver == "mysql") {
    dsn = db.User + ":" + db.Passwd;
    if (db.Port < 1) {
      dsn += "@unix(" + db.Host + ")/";
    } else {
      dsn += "@tcp(" + db.Host + ":" + std::to_string(db.Port) + ")/";
    }
    dsn += db.Name;
  }
  dsn += "?parseTime=true&loc=";
  dsn += QueryEscape(db.TimeZone);
  return dsn;
}

bool InLogicArray(const Config& cfg, std::string_view portal, std::string_view flag) {
  // The global list is searched first, so a flag in it holds even for a portal that has no table
  // of its own. Flags and portal names are compared exactly, case included.
  if (std::ranges::find(cfg.Logic, flag) != cfg.Logic.end()) return true;
  auto it = cfg.Portals.find(std::string(portal));
  if (it == cfg.Portals.end()) return false;
  return std::ranges::find(it->second.Logic, flag) != it->second.Logic.end();
}

double GetReadUsageThresHold(const Config& cfg, std::string_view portal) {
  const AMIConfig* ami = FindAmi(cfg, portal);
  // From kWh to Wh: a setting of 5 gives 5000. The cast comes first, so the multiplication is done
  // in floating point.
  return ami == nullptr ? 0 : static_cast<double>(ami->ReadUsageThreshold) * 1000;
}

double GetReadMaxPerc(const Config& cfg, std::string_view portal) {
  const AMIConfig* ami = FindAmi(cfg, portal);
  // Divided as integers before the cast: 250 gives 2 and 99 gives 0.
  return ami == nullptr ? 0 : static_cast<double>(ami->ReadMaxPerc / 100);
}

double GetReadMaxUsage(const Config& cfg, std::string_view portal) {
  const AMIConfig* ami = FindAmi(cfg, portal);
  return ami == nullptr ? 0 : static_cast<double>(ami->ReadMaxUsage) * 1000;
}

// The keys are fixed texts that readers of the log may search for. A field added to EmailConfig
// does not show up here by itself, which also keeps the password out.
std::string LogObject(const EmailConfig& email) {
  core::JsonWriter w;
  w.BeginObject()
      .Field("from email address", email.FromAddr)
      .Field("mail from", email.MailFrom)
      .Field("server", email.Server)
      .Key("port")
      .Int(email.Port)
      .Field("username", email.Username)
      .Key("email server retry count")
      .Int(email.RetryCount)
      .EndObject();
  return w.Take();
}

std::string LogObject(const SMSConfig& sms) {
  core::JsonWriter w;
  w.BeginObject()
      .Field("send method", sms.SendMethod)
      .Field("user", sms.User)
      .Field("from", sms.From)
      .Field("url", sms.URL)
      .Field("twilio debug", sms.TwilioDebug);
  for (size_t i = 0; i < sms.RegionCode.size(); ++i) {
    // The list is flattened into numbered keys counted from 0: "region code 0", "region code 1".
    // An empty list adds no key.
    w.Field("region code " + std::to_string(i), sms.RegionCode[i]);
  }
  w.Key("sms retry window").Int(sms.SMSRetryWindow).EndObject();
  return w.Take();
}

const Config& FromContext(const core::Context& ctx) {
  // Static so that the returned reference stays valid after the call; otherwise it refers to the
  // context's own configuration and must not outlive that.
  static const Config kEmpty;
  return ctx.config ? *ctx.config : kEmpty;
}

std::string InstanceName(const Config& cfg) {
  if (!cfg.InstanceID.empty()) return cfg.InstanceID;
  char host[256] = {0};
  // The buffer is zeroed and its last byte withheld from gethostname, so the name is terminated
  // even when cut. A failed call or an empty name falls back to "localhost".
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == 0) std::strcpy(host, "localhost");
  // The process id keeps two instances on one host apart. It also means that the default id
  // differs between runs, unlike a configured one.
  return std::string(host) + ":" + std::to_string(getpid());
}

std::chrono::seconds LeaseLength(const Config& cfg) {
  // Testing for more than 0 also gives the default for a negative value in a Config that was not
  // built by ParseConfig; the two backlog getters below do the same.
  return std::chrono::seconds(cfg.LeaseSeconds > 0 ? cfg.LeaseSeconds : 300);
}

int64_t ReadBacklogFiles(const Config& cfg) {
  return cfg.ReadBacklogFiles > 0 ? cfg.ReadBacklogFiles : 500;
}

int64_t ReadBacklogReads(const Config& cfg) {
  return cfg.ReadBacklogReads > 0 ? cfg.ReadBacklogReads : 2000000;
}

std::chrono::seconds IdleTransactionLength(const Config& cfg,
                                           std::chrono::seconds lock_wait_budget) {
  constexpr std::chrono::seconds kLeast(5), kMost(60);
  // Raising the upper bound to at least kLeast keeps the clamp below valid, as it needs low <=
  // high: a budget of 4 seconds halves to 2, and most becomes 5.
  const std::chrono::seconds most = std::max(kLeast, std::min(kMost, lock_wait_budget / 2));
  // With a lease of 300 and a budget of 50 seconds, a quarter of the lease is 75 and most is 25,
  // so the result is 25. A lease of 40 gives 10, and one of 12 would give 3 and is raised to 5.
  return std::clamp(LeaseLength(cfg) / 4, kLeast, most);
}

}  // namespace config
