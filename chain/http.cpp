#include "chain/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tessary::chain {
namespace {

void global_init_once() {
  // curl_global_init is not thread-safe; every agent goes through here first.
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_blanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Only an http or https URL that names a host forms a request. libcurl would otherwise guess a
// scheme for "127.0.0.1:8899/" and send it as plain http.
bool forms_request(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  bool usable = false;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    const std::string_view s(scheme);
    usable = (iequals(s, "http") || iequals(s, "https")) && host[0] != '\0';
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parsed);
  return usable;
}

struct Transfer {
  CURL* handle = nullptr;
  const HttpAgentOptions* options = nullptr;
  HttpReply* reply = nullptr;
  bool over_limit = false;
  bool skipped_body = false;  // stopped on purpose at a non-success status
  bool headers_done = false;  // the current reply's header block has ended
  bool has_location = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new reply begins (after a redirect or an interim 1xx): keep only the last one's parts.
    t.reply->headers.clear();
    t.reply->body.clear();
    t.headers_done = false;
    t.has_location = false;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    t.headers_done = true;
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t.reply->headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                  std::string(trim_blanks(line.substr(colon + 1))));
    if (iequals(t.reply->headers.back().first, "location")) t.has_location = true;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.options->read_error_bodies) {
    long status = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      t.skipped_body = true;
      return 0;  // aborts the transfer: this body is never wanted
    }
  }
  // Checked here because libcurl does not stop a chunked body by size.
  if (n > t.options->body_limit - t.reply->body.size()) {
    t.over_limit = true;
    return 0;
  }
  t.reply->body.append(data, n);
  return n;
}

bool is_https(std::string_view url) { return url.size() >= 6 && iequals(url.substr(0, 6), "https:"); }

HttpFailure classify(CURL* handle, CURLcode code) {
  HttpFailure f;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &f.status);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      f.kind = HttpFailureClass::HostNotFound;
      break;
    case CURLE_COULDNT_CONNECT:
      f.kind = HttpFailureClass::Connect;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      f.kind = HttpFailureClass::TimedOut;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      f.kind = HttpFailureClass::Redirect;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      // After a 3xx it was the redirect's target that was refused (for instance https to http),
      // not the URL we were given.
      f.kind = (f.status >= 300 && f.status <= 399) ? HttpFailureClass::Redirect : HttpFailureClass::UrlNotUsable;
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
      long err = 0;
      curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &err);
      f.kind = HttpFailureClass::Io;
      f.io = io_kind_from_errno(static_cast<int>(err));
      break;
    }
    case CURLE_GOT_NOTHING:
      f.kind = HttpFailureClass::Io;
      f.io = IoKind::UnexpectedEof;
      break;
    default:
      f.kind = HttpFailureClass::Other;
      break;
  }
  return f;
}

}  // namespace

std::string devnet_endpoint(std::string_view path) { return fmt::format("https://{}{}", kDevnetServiceHost, path); }

std::string http_failure_text(const HttpFailure& failure) {
  switch (failure.kind) {
    case HttpFailureClass::UrlNotUsable:
      return "the RPC URL is not usable";
    case HttpFailureClass::Io:
      return fmt::format("i/o error ({})", io_kind_name(failure.io));
    case HttpFailureClass::TimedOut:
      return "timed out";
    case HttpFailureClass::HostNotFound:
      return "host not found";
    case HttpFailureClass::Redirect:
      return "redirect failed";
    case HttpFailureClass::Connect:
      return "connection failed";
    case HttpFailureClass::TooLarge:
      return "reply too large";
    case HttpFailureClass::Other:
      break;
  }
  return "HTTP request failed";
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string(trim_blanks(v));
  }
  return std::nullopt;
}

HttpAgent::HttpAgent(HttpAgentOptions options) : options(options) {
  global_init_once();
  handle_ = curl_easy_init();
}

HttpAgent::~HttpAgent() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<HttpReply, HttpFailure> HttpAgent::post(const std::string& url, std::string_view content_type,
                                               std::string_view body) {
  const std::lock_guard lock(mutex_);
  CURL* h = static_cast<CURL*>(handle_);
  if (h == nullptr) return unexpected(HttpFailure{});
  if (!forms_request(url)) return unexpected(HttpFailure{HttpFailureClass::UrlNotUsable, IoKind::Other, 0});

  HttpReply reply;
  Transfer t{h, &options, &reply};

  const std::string type_header = fmt::format("content-type: {}", content_type);
  curl_slist* headers = curl_slist_append(nullptr, type_header.c_str());
  // No "Expect: 100-continue" round trip on larger bodies.
  curl_slist* more = headers != nullptr ? curl_slist_append(headers, "Expect:") : nullptr;
  if (more == nullptr) {
    curl_slist_free_all(headers);
    return unexpected(HttpFailure{HttpFailureClass::Other, IoKind::OutOfMemory, 0});
  }
  headers = more;

  // Options are set afresh each time; the handle keeps its connection cache between calls.
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  // An https request never follows a redirect down to plain http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, is_https(url) ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  const CURLcode code = curl_easy_perform(h);
  curl_slist_free_all(headers);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);

  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.skipped_body)) {
    if (t.skipped_body) reply.body.clear();
    return reply;
  }
  // A final error status whose body was never wanted is still that status, however the rest of
  // the exchange went.
  const bool followed = reply.status >= 300 && reply.status <= 399 && t.has_location;
  if (!options.read_error_bodies && t.headers_done && reply.status >= 300 && !followed) {
    reply.body.clear();
    return reply;
  }
  if (t.over_limit) return unexpected(HttpFailure{HttpFailureClass::TooLarge, IoKind::Other, reply.status});
  return unexpected(classify(h, code));
}

}  // namespace tessary::chain
