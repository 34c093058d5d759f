/*
 * Makes blocking HTTP requests with libcurl and splits and checks URLs. Do sets up a fresh handle
 * for each request and runs it; during the transfer libcurl calls OnHeader and OnBody, which fill
 * the Response through a shared Collect and can stop the transfer by returning a short count. The
 * reason for such a stop is kept in Collect, and Do turns it into the error text afterwards. Error
 * texts quote the request URL without its query.
 */
#include "outbound/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

namespace outbound {
namespace {

std::mutex trust_mu;
// Shared by the whole process; callers hold trust_mu while they use the returned reference.
std::string& TestTrust() {
  static std::string pem;
  return pem;
}

// libcurl wants its global setup done once before other calls, and threads may arrive here
// together. CheckURL and Do both begin with this.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Go's method spelling in url.Error ("Get", "Post").
std::string GoMethod(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    const auto c = static_cast<unsigned char>(method[i]);
    out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

// Header names compare without regard to case. The casts matter because std::tolower is undefined
// for negative char values.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The state of one transfer, reached by both callbacks through their user pointer. It and the
// Response it points to live in Do for the length of the call.
struct Collect {
  Response* res;
  bool repeats_only = false;  // a request with a body: only 307 and 308 repeat it
  long code = 0;              // of the answer being read
  bool location = false;      // that answer names a "Location"
  long refused_redirect = 0;  // the redirect refused for losing the request
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  // Compares with the room left, which cannot wrap because the body never grows past the cap. With
  // a cap of 100 and 90 bytes held, 10 more are taken and 11 end the transfer. This also covers
  // answers that announce no length.
  if (size * n > kMaxAnswerBody - c->res->body.size()) {
    c->too_large = true;
    return 0;  // ends the transfer
  }
  c->res->body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after a redirect or an interim 1xx): start over.
    c->res->headers.clear();
    c->res->body.clear();
    c->location = false;
    const size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    c->res->status_text = std::string(rest);
    // Reads up to three leading digits: "302 Found" goes 3, 30, 302. A status line without a code
    // leaves 0, which matches no redirect.
    c->code = 0;
    for (size_t i = 0;
         i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i)
      c->code = c->code * 10 + (rest[i] - '0');
  } else if (line.empty()) {
    // The end of an answer's header: a redirect that would be followed as a
    // GET without the body is refused before anything goes to its target.
    if (c->repeats_only && c->location && (c->code == 301 || c->code == 302 || c->code == 303)) {
      c->refused_redirect = c->code;
      return 0;  // ends the transfer
    }
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    // Only a Location with a value marks a redirect; a 302 without one is an ordinary answer and
    // passes.
    if (SameName(line.substr(0, colon), "Location") && !value.empty()) c->location = true;
    c->res->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // Must be the full count, line ending included, or libcurl takes it for an error and stops.
  return size * n;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool HasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return true;
  }
  return false;
}

}  // namespace

// Replaces the extra trust for requests that start later; one already running keeps the copy it
// took.
void TrustForTests(std::string pem) {
  std::lock_guard lock(trust_mu);
  TestTrust() = std::move(pem);
}

// Keeps query values out of error texts: "/pay?id=7" becomes "/pay". With neither mark, cut is
// npos and the whole text is returned.
std::string WithoutQuery(std::string_view url) {
  const size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

core::Status CheckURL(std::string_view url) {
  GlobalInit();
  // Text without a scheme passes here; SplitURL and Do reject it themselves with their own
  // messages.
  if (url.find("://") == std::string_view::npos) return {};
  CURLU* u = curl_url();
  if (!u) return core::Fail(core::ErrorKind::kInternal, "failed to parse a URL");
  const std::string text(url);
  // The flag admits schemes that libcurl cannot speak, so this tests the form of the URL only. Do
  // is where the scheme is limited to http and https.
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return core::Fail(core::ErrorKind::kInvalid,
                      "parse \"" + WithoutQuery(url) + "\": " + curl_url_strerror(rc));
  }
  return {};
}

core::Result<URLParts> SplitURL(std::string_view url) {
  if (auto st = CheckURL(url); !st) return core::Fail(st.error());
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    return core::Fail(core::ErrorKind::kInvalid,
                      "parse \"" + WithoutQuery(url) + "\": missing protocol scheme");
  }
  std::string_view rest = url;
  // The fragment goes first, since a "?" behind "#" belongs to it, and the query next, since it
  // may contain "/". From "/a/b?k=1#f" after the host, query is "k=1" and path is "/a/b".
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos)
    rest = rest.substr(0, hash);
  URLParts parts;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Starts behind "://" so that its slashes are not taken for the path. Without a path, origin is
  // all that is left and path stays empty.
  const size_t path = rest.find('/', scheme + 3);
  parts.origin = std::string(rest.substr(0, path));
  if (path != std::string_view::npos) parts.path = std::string(rest.substr(path));
  return parts;
}

core::Result<Response> Do(const Request& req) {
  GlobalInit();
  const std::string where = GoMethod(req.method) + " \"" + WithoutQuery(req.url) + "\": ";
  const size_t scheme_end = req.url.find("://");
  const std::string scheme = scheme_end == std::string::npos ? "" : req.url.substr(0, scheme_end);
  std::string lower;
  for (char ch : scheme) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Checked before libcurl sees the URL, because libcurl would guess a scheme where none is given.
  if (lower != "http" && lower != "https") {
    return core::Fail(core::ErrorKind::kUnavailable,
                      where + "unsupported protocol scheme \"" + scheme + "\"");
  }
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return core::Fail(core::ErrorKind::kInternal, where + "failed to make a client");

  Response res;
  Collect collect{&res};
  collect.repeats_only = req.method != "GET" && req.method != "HEAD";
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect keeps the scheme: an https exchange never continues in the
  // clear (the body and headers would go out again unprotected, and a plain
  // answer would stand for the authenticated peer's).
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, lower.c_str());
  // Keeps libcurl from using signals for timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string trust;
  {
    std::lock_guard lock(trust_mu);
    trust = TestTrust();
  }
  // NOCOPY makes libcurl read the bytes in place, so trust has to outlive the transfer. It is a
  // copy taken under the lock, which is therefore not held during network traffic.
  curl_blob trust_blob{trust.data(), trust.size(), CURL_BLOB_NOCOPY};
  if (!trust.empty()) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &trust_blob);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  // Covers the whole transfer, redirects included; libcurl reads 0 as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout.count()));
  // An announced length beyond the cap is refused before the body is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBody));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &collect);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &collect);

  const bool sends_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (sends_body) {
    // PUT and PATCH borrow the POST setup and get their own verb from CURLOPT_CUSTOMREQUEST below.
    // The size is given explicitly so that a body with zero bytes is sent whole, and libcurl does
    // not copy the data, so req.body must stay unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  } else if (!req.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  }
  if (req.method != "GET" && req.method != "POST") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.basic_auth) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, req.basic_auth->user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.basic_auth->password.c_str());
  }

  // Only the named headers: libcurl's defaults are switched off ("Name:" with
  // no value removes one).
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    // On failure the append returns null and leaves the old list intact; storing that null would
    // lose the list.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next) list = next;
  };
  // "Name;" is libcurl's form for sending a header with an empty value, as "Name:" would remove
  // it.
  for (const auto& [k, v] : req.headers) add(v.empty() ? k + ";" : k + ": " + v);
  if (!HasHeader(req.headers, "Accept")) add("Accept:");
  // Otherwise libcurl may announce a large body with "Expect: 100-continue" and wait for the
  // server's go-ahead.
  if (!HasHeader(req.headers, "Expect")) add("Expect:");
  if (sends_body && !HasHeader(req.headers, "Content-Type")) add("Content-Type:");
  std::unique_ptr<curl_slist, ListDeleter> headers(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    // The callbacks' own stops come first: libcurl reports them as a plain write error, which
    // would hide the reason.
    if (collect.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      cause = "answer body larger than " + std::to_string(kMaxAnswerBody) + " bytes";
    } else if (collect.refused_redirect != 0) {
      cause = "refused to follow a redirect (" + std::to_string(collect.refused_redirect) +
              ") that would send the request again as GET without its body";
    } else if (rc == CURLE_UNSUPPORTED_PROTOCOL && code >= 300 && code < 400) {
      // A redirect to another scheme, refused above; its address is not
      // named (its query may hold credentials).
      std::string_view to;
      // The headers were cleared at the start of each answer, so this is the Location of the
      // redirect that was refused.
      for (const auto& [k, v] : res.headers) {
        if (SameName(k, "Location")) to = v;
      }
      const size_t end = to.find("://");
      cause = "refused to follow a redirect (" + std::to_string(code) + ") from " + lower +
              (end == std::string_view::npos ? std::string(" to another scheme")
                                             : " to " + std::string(to.substr(0, end)));
    } else if (long hops = 0;
               curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &hops) == CURLE_OK && hops > 0) {
      // libcurl's own text may name the redirect's target, whose address
      // was not ours to give: only the kind of failure.
      cause = "after a redirect: " + std::string(curl_easy_strerror(rc));
    }
    return core::Fail(core::ErrorKind::kUnavailable, where + cause);
  }
  // Any completed exchange is a success here, a 404 or 500 included; the caller has to look at
  // status. After redirects it is the code of the last answer.
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  res.status = static_cast<int>(code);
  return res;
}

}  // namespace outbound
