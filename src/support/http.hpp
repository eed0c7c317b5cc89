#pragma once
/// The HTTP client every request of the client goes through (libcurl, loaded on first use).
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/interrupt.hpp"

namespace zarn::support {

/// A failure to connect, send or receive. kind names it the way users meet it:
/// "ConnectError", "ConnectTimeout", "ReadTimeout", "WriteTimeout", "TLSError",
/// "NameResolutionError", "RemoteProtocolError", "ReadError", "WriteError",
/// "ResponseTooLarge", "TransportError". The message is libcurl's own text (or
/// ours for the limits); it never holds a header value.
struct TransportError : std::runtime_error {
  TransportError(std::string kind, const std::string& message)
      : std::runtime_error(message), kind(std::move(kind)) {}
  std::string kind;
  /// True when nothing of the request reached the server (connection refused,
  /// connect timeout, name not resolved, TLS handshake failed): safe to retry.
  bool connect_failed() const {
    return kind == "ConnectError" || kind == "ConnectTimeout" || kind == "NameResolutionError" ||
           kind == "TLSError";
  }
};

using QueryParams = std::vector<std::pair<std::string, std::string>>;

/// One part of a multipart/form-data upload.
struct FormPart {
  std::string name;
  std::string data;          ///< the content (used when path is empty)
  std::string path;          ///< a file to send instead of data
  std::string filename;      ///< empty: no filename attribute
  std::string content_type;  ///< empty: none
};

/// One request, relative to the client's base URL.
struct HttpRequest {
  std::string method = "GET";
  std::string path;  ///< begins with "/"; already percent-encoded
  QueryParams query;
  std::optional<std::string> body;  ///< sent as is, with content_type
  std::string content_type;         ///< e.g. "application/json"
  std::vector<FormPart> multipart;  ///< non-empty: a multipart body instead of body
  std::vector<std::pair<std::string, std::string>> headers;  ///< extra, this request only
  /// Stops the transfer (Interrupted) once cancelled; none: the thread's current_cancel().
  std::optional<CancelToken> cancel;
};

/// A received response. Header names are lower-case.
struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// The first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

/// What the hook sees: a request starting, and its response's status and
/// headers arriving (elapsed_ms from the start; negative when unknown).
struct HttpEvent {
  enum Kind { Start, Response } kind;
  std::string method;
  std::string url;  ///< the full URL with its query
  int status = 0;
  long elapsed_ms = -1;
};

/// Percent-encodes text: ASCII letters and digits and the bytes in keep stay, a space
/// becomes "+" when space_as_plus, every other byte "%XX" (upper-case hex).
std::string percent_encode(std::string_view text, std::string_view keep, bool space_as_plus);
/// Percent-encodes a query as application/x-www-form-urlencoded (space as "+").
std::string form_encode(const QueryParams& params);

/// An HTTP connection to one base URL. Thread-safe: requests from several
/// threads run concurrently and share connections, TLS sessions and DNS.
/// Certificates are verified (SSL_CERT_FILE / SSL_CERT_DIR honoured), redirects
/// are never followed, the proxy variables are honoured, Ctrl-C aborts a
/// transfer with Interrupted, and so does cancelling the request's token.
class HttpClient {
 public:
  /// timeout: seconds for each phase (connect, then each wait for bytes); 0: no
  /// limit but libcurl's own 300 s for connecting.
  HttpClient(std::string base_url, double timeout, std::string user_agent = "");
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const std::string& base_url() const { return base_url_; }
  double timeout() const { return timeout_; }

  /// Default headers sent with every request (Authorization, …).
  void set_header(const std::string& name, const std::string& value);
  void remove_header(const std::string& name);
  std::optional<std::string> header(const std::string& name) const;

  /// Sees every request start and response arrive. Set before sharing the client.
  void set_hook(std::function<void(const HttpEvent&)> hook);

  /// The largest response body accepted (default 64 MiB): more is a
  /// TransportError of kind "ResponseTooLarge".
  void set_max_body(size_t bytes);
  /// The largest response body accepted; a streamed body is the reader's to bound by it.
  size_t max_body() const;

  /// Sends and reads the whole response. Throws TransportError or Interrupted
  /// (also when the request's token was cancelled before the start: nothing is
  /// sent then; a cancel during the transfer ends it within 100 ms);
  /// std::invalid_argument for a method or header that would break the request
  /// line; std::runtime_error when a multipart file cannot be read.
  HttpResponse send(const HttpRequest& request);

  /// Sends and hands the response body to on_line one line at a time (line end
  /// removed, "\r\n" too) as it arrives; on_line returns false to stop reading.
  /// The response's status and headers are given to on_head first; when the
  /// status is not 2xx the body is collected into the returned response instead
  /// of being streamed. connect_timeout and read_timeout in seconds (the read
  /// limit is the longest wait for the next bytes). Lines are capped at
  /// max_line bytes (longer: TransportError "RemoteProtocolError").
  HttpResponse stream(const HttpRequest& request,
                      const std::function<bool(std::string_view line)>& on_line,
                      double connect_timeout, double read_timeout,
                      const std::function<void(const HttpResponse& head)>& on_head = {},
                      size_t max_line = 1 << 20);

  /// As stream, but hands the body over in the pieces it arrives in, unsplit
  /// (on_data returns false to stop reading); for readers that find their own
  /// line ends.
  HttpResponse stream_data(const HttpRequest& request,
                           const std::function<bool(std::string_view data)>& on_data,
                           double connect_timeout, double read_timeout,
                           const std::function<void(const HttpResponse& head)>& on_head = {});

  /// The full URL a request goes to.
  std::string url_for(const std::string& path, const QueryParams& query) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string base_url_;
  double timeout_;
  std::string user_agent_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>>
      headers_;  // lower name -> (name, value)
  std::function<void(const HttpEvent&)> hook_;
  size_t max_body_ = 64u << 20;
};

/// The libcurl version text ("libcurl/7.88.1 OpenSSL/3.0 …"), or "" when it cannot be loaded.
std::string curl_version_text();

}  // namespace zarn::support
