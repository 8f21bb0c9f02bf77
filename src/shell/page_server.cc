/*
 * Answers requests on the page's scheme. The address is reduced to a relative path, then tried in
 * turn as a channel POST, the generated runtime script and an embedded page file; whatever is left
 * gets a not-found error. The runtime script is built once, in the constructor, from the embedded
 * source and the bindings, and the same bytes are served each time.
 */
#include "shell/page_server.h"

#include <optional>
#include <string_view>

#include "embedded/shell_runtime.h"
#include "shell/bridge.h"
#include "shell/page_files.h"

namespace tovrix {

namespace {

// Gives an empty view when the folder holds no such file, so runtimeScript is called either way.
std::string_view runtimeSource() {
  const EmbeddedFile* file = findPageFile(embedded::shell_runtime(), "shell.js");
  return file != nullptr ? file->bytes : std::string_view();
}

void notFound(WebKitURISchemeRequest* request) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %s",
                              webkit_uri_scheme_request_get_path(request));
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

PageServer::PageServer(EmbeddedFolder page, const std::vector<Binding>& bindings, Channel channel)
    : page_(page), runtime_(runtimeScript(runtimeSource(), bindings)), channel_(std::move(channel)) {}

// WebKit keeps the plain pointer to this server as the handler's data, so the server must stay at
// its address and outlive the requests made through context.
void PageServer::registerOn(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(
      context, std::string(kPageScheme).c_str(),
      +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<PageServer*>(self)->serve(request); },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Has WebKit treat the scheme as secure, as it does https, for example in its mixed content
  // checks.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
}

// Page files, the runtime script and the channel, the files under the policy.
void PageServer::serve(WebKitURISchemeRequest* request) {
  std::optional<std::string> path = pageFilePath(webkit_uri_scheme_request_get_uri(request));
  std::string_view bytes;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // Any other method on the channel path goes on to the file lookup like an ordinary name.
  if (path && *path == kPageChannelPath && method != nullptr && std::string_view(method) == "POST") {
    channel_(request);
    return;
  }
  // Tested before the page folder, so a page file of the same name at the top level is hidden by
  // the runtime script.
  if (path && *path == "shell.js") {
    bytes = runtime_;
  } else if (const EmbeddedFile* file = path ? findPageFile(page_, *path) : nullptr) {
    bytes = file->bytes;
  } else {
    notFound(request);
    return;
  }
  // The bytes are static (or live in this server, which outlives the view).
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data(), gssize(bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The path is present here, since a request without one has ended in notFound. The copy supplies
  // the terminating NUL that the C calls need and a string_view does not promise.
  std::string type(mimeTypeOf(*path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The headers replace the response's own, its type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kPagePolicy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // Ownership of the headers passes to the response, so only the response and the stream are
  // released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace tovrix
