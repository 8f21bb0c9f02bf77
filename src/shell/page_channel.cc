#include "shell/page_channel.h"

#include <exception>

#include "base/messages.h"

namespace tovrix {

namespace {

// The name of the page's message channel: window.webkit.messageHandlers.tovrix.
constexpr const char* kChannel = "tovrix";

Result<nlohmann::json> invoke(const Binding& binding, const nlohmann::json& args) {
  try {
    return binding.call(args);
  } catch (const std::exception& failure) {
    return Error::system(failure.what());
  }
}

void answer(WebKitScriptMessageReply* reply, JSCValue* value, const std::string& text) {
  JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
}

}  // namespace

PageChannel::PageChannel(const std::vector<Binding>& bindings, Calls& calls, Act act)
    : calls_(calls), act_(std::move(act)) {
  for (const Binding& binding : bindings) methods_.emplace(binding.name, &binding);
}

WebKitUserContentManager* PageChannel::makeContentManager() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     static_cast<PageChannel*>(self)->receive(value, reply);
                     return TRUE;
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);
  return content;
}

// A message from the page: a call to a bound method or a window operation.
void PageChannel::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
  Result<PageMessage> message = Error::user(msg::kPageMessageNotText);
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    message = parsePageMessage(text);
    g_free(text);
  }
  if (!message) {
    webkit_script_message_reply_return_error_message(reply, message.error().text().c_str());
    return;
  }
  if (!message->isCall) {
    act_(message->action);
    answer(reply, value, "null");
    return;
  }
  auto method = methods_.find(message->method);
  if (method == methods_.end()) {
    answer(reply, value, encodeAnswer(Error::user(msg::kNoSuchMethod + msg::quoted(message->method, 80))));
    return;
  }
  webkit_script_message_reply_ref(reply);
  g_object_ref(value);
  const Binding* binding = method->second;
  calls_.start([this, binding, args = std::move(message->args), reply, value] {
    std::string text = encodeAnswer(invoke(*binding, args));
    calls_.post(MainLoop::Task{[reply, value, text] {
                                 answer(reply, value, text);
                                 webkit_script_message_reply_unref(reply);
                                 g_object_unref(value);
                               },
                               // The page is gone. Its script values stay: releasing
                               // the last of them would tear the script engine down
                               // while the process ends.
                               [reply] { webkit_script_message_reply_unref(reply); }});
  });
}

void callPage(WebKitWebView* view, const std::string& function,
              const std::vector<std::pair<std::string, nlohmann::json>>& arguments) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  std::string parameters;
  for (const auto& [name, value] : arguments) {
    GVariant* item = value.is_string() ? g_variant_new_string(value.get<std::string>().c_str())
                                       : g_variant_new_double(value.get<double>());
    g_variant_builder_add(&builder, "{sv}", name.c_str(), item);
    parameters += (parameters.empty() ? "" : ", ") + name;
  }
  std::string body =
      "const receiver = window.__tovrixShell;\nif (receiver) receiver." + function + "(" + parameters + ");";
  webkit_web_view_call_async_javascript_function(view, body.c_str(), gssize(body.size()),
                                                 g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
}

}  // namespace tovrix
