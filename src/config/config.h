// The service configuration: one TOML file read once at start-up into
// Config, then only read. Keys name fields case-insensitively and without
// regard to underscores (system_user_token, SystemUserToken and
// systemusertoken all name SystemUserToken); a key that names no field, or a
// value of the wrong kind, is a decoding error. Absent keys leave zero values.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace core {
struct Context;
}

namespace config {

// One database connection, a table under [database.<name>].
struct DatabaseConfig {
  std::string Name;
  std::string Host;  // the socket path when Port < 1
  std::string User;
  std::string Passwd;
  int64_t Port = 0;  // below 1: local socket
  std::string Driver;
  std::string TimeZone;
  bool Enabled = false;
};

struct DataRetention {
  int64_t MQPurgeFreq = 0;   // days
  int64_t MQExpireFreq = 0;  // minutes
};

// One portal's SMTP settings, [coms.email.<portal>].
struct EmailConfig {
  std::string FromAddr;
  std::string MailFrom;
  std::string Server;
  int32_t Port = 0;  // 1 to 65535 when given
  std::string Username;
  std::string Password;
  int64_t RetryCount = 0;
  // Seconds before the next attempt after a temporary failure (a 4xx
  // refusal, a server that could not be reached): the n-th such failure
  // waits the n-th entry, the last one repeating; each 0 or more. Empty: 60,
  // 300, 900, 3600.
  std::vector<int64_t> RetrySpacing;
};

// One portal's SMS gateway settings, [coms.sms.<portal>].
struct SMSConfig {
  std::string SendMethod;
  std::string User;
  std::string Passwd;
  std::string APIID;
  std::string From;
  std::string URL;
  std::string Port;
  std::vector<std::string> RegionCode;
  bool TwilioDebug = false;
  int8_t SMSRetryWindow = 0;    // minutes
  std::string ClickatellURL;    // Clickatell send endpoint (path "/messages/http/send")
  std::string TwilioLookupURL;  // Twilio number lookup endpoint (path "/v1/PhoneNumbers/")
};

// One portal's meter-control and meter-read settings, [ami_config.<portal>].
struct AMIConfig {
  std::string DiscoMode;
  std::string DiscoDeadline;
  bool DiscoSaturday = false;
  bool DiscoSunday = false;
  int64_t MlppSetcreditDelay = 0;  // minutes
  int64_t ReadAvgDaysMin = 0;
  int64_t ReadUsageThreshold = 0;  // kWh
  int64_t ReadMaxPerc = 0;         // percent
  int64_t ReadMinPerc = 0;
  int64_t ReadMaxUsage = 0;  // kWh
};

// One portal's token settings, [sts_config.<portal>].
struct STSConfig {
  bool GenFakeTokens = false;
  std::string DefaultSgc;
};

// One portal's general settings, [portals.<portal>].
struct Portal {
  std::vector<std::string> Logic;
  int64_t TransADJArrearsCOA = 0;
  std::string Lang;
};

struct SSLConfig {
  std::string Cert;
  std::string Key;
};

struct ComsConfig {
  bool SendEmail = false;
  bool SendSMS = false;
  std::map<std::string, EmailConfig> Email;
  std::map<std::string, SMSConfig> SMS;
  // The name this host gives in EHLO to the portals' SMTP servers: a domain
  // name or an address literal ("[192.0.2.1]", "[IPv6:2001:db8::1]"); empty:
  // the machine's fully qualified name.
  std::string EhloName;
};

struct Config {
  std::string Port;  // listen address, passed unchanged (":8080")
  bool Submetering = false;
  std::string ForcePortal;
  int64_t MaxMeterPerCustomer = 0;
  bool ManageTrinity = false;
  bool Fixed = false;
  bool NewCustomer = false;
  int64_t Slam = 0;
  int64_t GiveMe5Allowed = 0;
  std::vector<std::string> Logic;  // flags that hold for every portal
  bool Debug = false;
  std::string SystemUserToken;
  std::string FcmToken;
  std::string FcmURL;  // push send address (empty: the legacy endpoint)
  SSLConfig SSL;
  std::map<std::string, DatabaseConfig> Database;
  config::DataRetention DataRetention;
  ComsConfig Coms;
  std::map<std::string, AMIConfig> AmiConfig;
  std::map<std::string, STSConfig> StsConfig;
  std::string FifoPrefix;
  std::map<std::string, Portal> Portals;
  std::string UserInitialPassword;
  // Several instances on one database: this instance's id on its claims and
  // leases (empty: "<host name>:<process id>"), and the seconds a claim or a
  // lease lasts before another instance may take it over (0: 300).
  std::string InstanceID;
  int64_t LeaseSeconds = 0;
  // Heavy requests (dumps, reports, whole-portal listings, file uploads)
  // served at once at most; 0: from the machine's cores and memory.
  int64_t MaxHeavyRequests = 0;
  // Bytes of all request bodies being read at once at most, one party a
  // quarter; 0: a 32nd of the machine's memory (at least four times the
  // largest body limit, which is also the least allowed).
  int64_t RequestBodyBudget = 0;
  // The body limit of routes that take no file, in bytes; 0: 64 KiB.
  int64_t SmallBodyLimit = 0;
  // A request body larger than BodyBuffer bytes (0: 1 MiB) waits in a file
  // of SpoolFolder (empty: /var/tmp) rather than in memory; SpoolBudget
  // bytes (0: from the folder's free space at start-up) of such files are
  // reserved at once at most, one party a quarter.
  std::string SpoolFolder;
  int64_t BodyBuffer = 0;
  int64_t SpoolBudget = 0;
  // Meter-read files a party (the portal a file is sent for, else its
  // caller) may have kept and not yet done, and readings of them not yet
  // stored, before its next file is refused (429) until some are done; 0:
  // 500 files, 2,000,000 readings. A party with nothing kept is never
  // refused a file, however large.
  int64_t ReadBacklogFiles = 0;
  int64_t ReadBacklogReads = 0;
  // Reverse proxies (addresses or networks) whose X-Forwarded-For names the
  // client; empty: the header is never trusted.
  std::vector<std::string> TrustedProxies;
};

// Decodes a TOML text. The error is the TOML syntax error or the first
// decoding error (unknown key, wrong kind, out of range).
[[nodiscard]] core::Result<Config> ParseConfig(std::string_view toml_text);

// Opens, reads and decodes the file at path. The error message is the whole
// fatal line ("error reading config file: ...", "error parsing config file: ...").
[[nodiscard]] core::Result<Config> ReadConfig(const std::string& path);

// The system_user_token of config.example.toml: published with the source,
// so it grants nothing.
inline constexpr std::string_view kExampleSystemToken = "CHANGE-ME-system-token";

// Refuses a configuration whose system_user_token is the example's
// placeholder (the service then does not start); the message names the key.
[[nodiscard]] core::Status CheckSecrets(const Config& cfg);

// MySQL data-source text of the database table `name`. Holds the password:
// never log it.
std::string GenerateDSN(const Config& cfg, std::string_view name);

// True when flag is in the top-level logic list or in the portal's list.
bool InLogicArray(const Config& cfg, std::string_view portal, std::string_view flag);

// Meter-read thresholds of a portal; 0 for a portal without an ami_config table.
double GetReadUsageThresHold(const Config& cfg, std::string_view portal);  // Wh
double GetReadMaxPerc(const Config& cfg,
                      std::string_view portal);  // whole quotient of percent / 100
double GetReadMaxUsage(const Config& cfg, std::string_view portal);  // Wh

// Compact JSON objects for structured logs; passwords, API id and SMS port
// are left out.
std::string LogObject(const EmailConfig& email);
std::string LogObject(const SMSConfig& sms);

// The configuration a context carries, or an empty Config when it has none.
const Config& FromContext(const core::Context& ctx);

// The instance's id: instance_id, else the host name and the process id
// ("host:1234").
std::string InstanceName(const Config& cfg);
// The bounds of a party's meter-read backlog: read_backlog_files and
// read_backlog_reads, else their defaults.
int64_t ReadBacklogFiles(const Config& cfg);
int64_t ReadBacklogReads(const Config& cfg);
// The length of a claim or a lease: lease_seconds, else 300 seconds.
std::chrono::seconds LeaseLength(const Config& cfg);
// How long the server keeps a transaction of the service open while it waits
// for the service's next statement: a quarter of the lease, at most 60
// seconds and at most half of lock_wait_budget, the least time a unit of
// work waits on a row that another transaction holds before it gives up
// (db::LockWaitBudget), but never under 5 seconds. An instance frozen or cut
// off inside a transaction then holds no row past a small part of its lease,
// a unit of another instance that waits on one of its rows gets the row with
// half of its wait to spare (never answered "database busy" for a frozen
// holder), and no statement of a running transaction waits that long for the
// service.
std::chrono::seconds IdleTransactionLength(const Config& cfg,
                                           std::chrono::seconds lock_wait_budget);

}  // namespace config
