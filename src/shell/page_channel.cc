/*
 * Reads each POSTed body, parses it into a message and answers by kind. A window action is carried
 * out and answered at once, a request for events may be held in waiting_, and a call is answered
 * later by a task on the main loop. Items from send() queue in events_, and answerEvents() passes
 * them to the held request once collect() yields a batch. A request that outlives receive() is
 * kept alive by a reference taken here, which must be dropped exactly once.
 */
#include "shell/page_channel.h"

#include <exception>
#include <memory>

#include "base/messages.h"

namespace tovrix {

namespace {

// Turns a standard exception from the bound method into an error result, so the page still gets an
// answer to its call.
Result<nlohmann::json> invoke(const Binding& binding, const nlohmann::json& args) {
  try {
    return binding.call(args);
  } catch (const std::exception& failure) {
    return Error::system(failure.what());
  }
}

// The request's body, up to the largest message read; none past that.
Result<std::string> bodyOf(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  // The caller owns the body stream, and this releases it on each return from the loop below.
  std::unique_ptr<GInputStream, decltype(&g_object_unref)> owned(stream, g_object_unref);
  char buffer[64 * 1024];
  for (;;) {
    gssize got = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (got < 0) return Error::user(msg::kMalformedPageMessage);
    if (got == 0) return body;
    // Tested before appending, so body does not grow past the limit; a body of exactly
    // kLargestPageMessage bytes is still accepted.
    if (body.size() + size_t(got) > kLargestPageMessage) return Error::user(msg::kPageMessageTooLarge);
    body.append(buffer, size_t(got));
  }
}

// Sends text as a JSON response with status 200, errors included, since the outcome is encoded in
// the body. The request's reference is left to the caller.
void finish(WebKitURISchemeRequest* request, const std::string& text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(text.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "application/json; charset=utf-8");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The response takes ownership of the headers, so they are not released below with the other
  // objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

PageChannel::PageChannel(const std::vector<Binding>& bindings, Calls& calls, Act act)
    : calls_(calls), act_(std::move(act)) {
  // The map points into the caller's vector, so that vector must not grow or move its elements
  // afterwards. For a repeated name the first binding stays.
  for (const Binding& binding : bindings) methods_.emplace(binding.name, &binding);
}

PageChannel::~PageChannel() { close(); }

// Clearing also sets the pointer to null, so closing again from the destructor does nothing.
void PageChannel::close() { g_clear_object(&waiting_); }

void PageChannel::receive(WebKitURISchemeRequest* request) {
  Result<std::string> body = bodyOf(request);
  Result<PageMessage> message = body ? parsePageMessage(*body) : Result<PageMessage>(body.error());
  if (!message) {
    finish(request, encodeAnswer(message.error(), events_.sent()));
    return;
  }
  switch (message->kind) {
    case PageMessage::Kind::kWindow:
      act_(message->action);
      finish(request, encodeAnswer(nlohmann::json(), events_.sent()));
      return;
    case PageMessage::Kind::kEvents:
      // One page asks at a time; a request still held is from a page that
      // has gone (or asks again), and is answered with what there is.
      if (waiting_ != nullptr) {
        finish(waiting_, events_.nothingNew());
        g_object_unref(waiting_);
      }
      waiting_ = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
      // Set before answerEvents(), which uses it to choose what to collect; items queued earlier
      // can thus answer this request immediately.
      waitingSeen_ = message->seen;
      answerEvents();
      return;
    case PageMessage::Kind::kCall:
      startCall(request, std::move(message).value());
      return;
  }
}

void PageChannel::send(std::string_view function, const nlohmann::json& arguments) {
  // The item is one flat array: function "f" with arguments [1, 2] becomes ["f", 1, 2].
  nlohmann::json item = nlohmann::json::array({function});
  for (const nlohmann::json& argument : arguments) item.push_back(argument);
  events_.push(std::move(item));
  answerEvents();
}

void PageChannel::answerEvents() {
  if (waiting_ == nullptr) return;
  std::optional<std::string> batch = events_.collect(waitingSeen_);
  if (!batch) return;
  finish(waiting_, *batch);
  g_object_unref(waiting_);
  waiting_ = nullptr;
}

void PageChannel::startCall(WebKitURISchemeRequest* request, PageMessage message) {
  auto method = methods_.find(message.method);
  if (method == methods_.end()) {
    finish(request,
           encodeAnswer(Error::user(msg::kNoSuchMethod + msg::quoted(message.method, 80)), events_.sent()));
    return;
  }
  // Keeps the request alive after receive() returns. The task posted below releases it in either
  // its run or its discard action, the latter without answering.
  g_object_ref(request);
  const Binding* binding = method->second;
  calls_.start([this, binding, args = std::move(message.args), request] {
    auto result = std::make_shared<Result<nlohmann::json>>(invoke(*binding, args));
    // The answer comes after every item the call sent meanwhile: those were
    // posted to the main loop before it.
    calls_.post(MainLoop::Task{[this, request, result] {
                                 finish(request, encodeAnswer(*result, events_.sent()));
                                 g_object_unref(request);
                               },
                               [request] { g_object_unref(request); }});
  });
}

}  // namespace tovrix
