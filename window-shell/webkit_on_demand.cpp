// The WebKit functions the window shell calls, bound at their first call. WebKit and what it
// loads (about 30 MiB of a process's memory, its speech voices among them) then come into the
// process only when it makes its first page: a program whose windows all wait for a show, such as
// the tray agent, runs without them until then. A program with a page at start links the library
// (wm_webkit_at_start), which these then find loaded.
#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The library of the 4.1 API, as the package names it.
constexpr const char* kWebKitLibrary = "libwebkit2gtk-4.1.so.0";

// The function-local static makes the load happen once, even when several threads make their first
// WebKit call together: the language lets one run the initialiser and holds the others until it is
// done.
void* webkit_library() {
  // Global, as if linked: what WebKit loads later looks its symbols up in the process.
  static void* const library = [] {
    // RTLD_NOW resolves the library's function references during the load, so an incomplete
    // installation fails here and not in the middle of a later call. If the library is already in
    // the process, dlopen returns a handle to that copy and loads nothing twice.
    void* handle = dlopen(kWebKitLibrary, RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "Cannot load %s: %s\n", kWebKitLibrary, dlerror());
      // The forwarding functions have WebKit's own signatures, many of them returning void or a
      // bare pointer, so they have no way to tell their caller that the library is absent. Ending
      // the process after naming the cause is the only outcome that does not continue with an
      // unusable handle.
      std::abort();
    }
    // The handle is not closed anywhere, which keeps the function addresses cached from it valid
    // until the process ends.
    return handle;
  }();
  return library;
}

// The search goes through the library's handle and not through the whole process. This program
// defines functions with the very names being looked up, and a process-wide search could find the
// forwarding function itself, which would then call itself without end.
void* webkit_symbol(const char* name) {
  // The library's own dependencies (JavaScriptCore) are searched too.
  void* symbol = dlsym(webkit_library(), name);
  // Null is a sufficient test for failure here, because a function that exists has a non-null
  // address.
  if (symbol == nullptr) {
    std::fprintf(stderr, "%s lacks %s\n", kWebKitLibrary, name);
    // Reached at the first call of the missing function, not at load time. An installed library
    // that lacks one function therefore goes unnoticed until the shell needs that function.
    std::abort();
  }
  return symbol;
}

}  // namespace

// One line per WebKit function the shell calls: without its line a new one fails to link.
#define WM_ON_DEMAND(ret, name, params, args)                                          \
  extern "C" ret name params {                                                         \
    static auto* const real = reinterpret_cast<decltype(&name)>(webkit_symbol(#name)); \
    return real args;                                                                  \
  }

// This line becomes a C function jsc_context_get_type() whose static pointer is filled by
// webkit_symbol("jsc_context_get_type") at the first call and reused by later ones. The pointer's
// type comes from the WebKit header through decltype, and a return type or parameter list that
// differs from the header's declaration does not compile. Arguments and results pass through
// unchanged, so WebKit's ownership rules hold as if it were linked. The get_type functions need
// lines too, because the header's cast and type macros call them. Returning the call's result is
// also valid where the type is void.
WM_ON_DEMAND(GType, jsc_context_get_type, (), ())
WM_ON_DEMAND(JSCContext*, jsc_value_get_context, (JSCValue * value), (value))
WM_ON_DEMAND(gboolean, jsc_value_is_string, (JSCValue * value), (value))
WM_ON_DEMAND(JSCValue*, jsc_value_new_string, (JSCContext * context, const char* string),
             (context, string))
WM_ON_DEMAND(char*, jsc_value_to_string, (JSCValue * value), (value))
WM_ON_DEMAND(WebKitNavigationType, webkit_navigation_action_get_navigation_type,
             (WebKitNavigationAction * navigation), (navigation))
WM_ON_DEMAND(WebKitURIRequest*, webkit_navigation_action_get_request,
             (WebKitNavigationAction * navigation), (navigation))
WM_ON_DEMAND(WebKitNavigationAction*, webkit_navigation_policy_decision_get_navigation_action,
             (WebKitNavigationPolicyDecision * decision), (decision))
WM_ON_DEMAND(GType, webkit_navigation_policy_decision_get_type, (), ())
WM_ON_DEMAND(void, webkit_policy_decision_ignore, (WebKitPolicyDecision * decision), (decision))
WM_ON_DEMAND(void, webkit_policy_decision_use, (WebKitPolicyDecision * decision), (decision))
WM_ON_DEMAND(WebKitScriptMessageReply*, webkit_script_message_reply_ref,
             (WebKitScriptMessageReply * script_message_reply), (script_message_reply))
WM_ON_DEMAND(void, webkit_script_message_reply_return_error_message,
             (WebKitScriptMessageReply * script_message_reply, const char* error_message),
             (script_message_reply, error_message))
WM_ON_DEMAND(void, webkit_script_message_reply_return_value,
             (WebKitScriptMessageReply * script_message_reply, JSCValue* reply_value),
             (script_message_reply, reply_value))
WM_ON_DEMAND(void, webkit_script_message_reply_unref,
             (WebKitScriptMessageReply * script_message_reply), (script_message_reply))
WM_ON_DEMAND(void, webkit_security_manager_register_uri_scheme_as_cors_enabled,
             (WebKitSecurityManager * security_manager, const gchar* scheme),
             (security_manager, scheme))
WM_ON_DEMAND(void, webkit_security_manager_register_uri_scheme_as_secure,
             (WebKitSecurityManager * security_manager, const gchar* scheme),
             (security_manager, scheme))
WM_ON_DEMAND(void, webkit_settings_set_javascript_can_open_windows_automatically,
             (WebKitSettings * settings, gboolean enabled), (settings, enabled))
WM_ON_DEMAND(const gchar*, webkit_uri_request_get_uri, (WebKitURIRequest * request), (request))
WM_ON_DEMAND(void, webkit_uri_scheme_request_finish_with_response,
             (WebKitURISchemeRequest * request, WebKitURISchemeResponse* response),
             (request, response))
WM_ON_DEMAND(const gchar*, webkit_uri_scheme_request_get_path, (WebKitURISchemeRequest * request),
             (request))
WM_ON_DEMAND(const gchar*, webkit_uri_scheme_request_get_uri, (WebKitURISchemeRequest * request),
             (request))
WM_ON_DEMAND(WebKitURISchemeResponse*, webkit_uri_scheme_response_new,
             (GInputStream * input_stream, gint64 stream_length), (input_stream, stream_length))
WM_ON_DEMAND(void, webkit_uri_scheme_response_set_content_type,
             (WebKitURISchemeResponse * response, const gchar* content_type),
             (response, content_type))
WM_ON_DEMAND(void, webkit_uri_scheme_response_set_http_headers,
             (WebKitURISchemeResponse * response, SoupMessageHeaders* headers), (response, headers))
WM_ON_DEMAND(void, webkit_uri_scheme_response_set_status,
             (WebKitURISchemeResponse * response, guint status_code, const gchar* reason_phrase),
             (response, status_code, reason_phrase))
WM_ON_DEMAND(void, webkit_user_content_manager_add_script,
             (WebKitUserContentManager * manager, WebKitUserScript* script), (manager, script))
WM_ON_DEMAND(WebKitUserContentManager*, webkit_user_content_manager_new, (), ())
WM_ON_DEMAND(gboolean, webkit_user_content_manager_register_script_message_handler_with_reply,
             (WebKitUserContentManager * manager, const char* name, const char* world_name),
             (manager, name, world_name))
WM_ON_DEMAND(WebKitUserScript*, webkit_user_script_new,
             (const gchar* source, WebKitUserContentInjectedFrames injected_frames,
              WebKitUserScriptInjectionTime injection_time, const gchar* const* allow_list,
              const gchar* const* block_list),
             (source, injected_frames, injection_time, allow_list, block_list))
WM_ON_DEMAND(void, webkit_user_script_unref, (WebKitUserScript * user_script), (user_script))
WM_ON_DEMAND(WebKitSecurityManager*, webkit_web_context_get_security_manager,
             (WebKitWebContext * context), (context))
WM_ON_DEMAND(WebKitWebContext*, webkit_web_context_new, (), ())
WM_ON_DEMAND(void, webkit_web_context_register_uri_scheme,
             (WebKitWebContext * context, const gchar* scheme,
              WebKitURISchemeRequestCallback callback, gpointer user_data,
              GDestroyNotify user_data_destroy_func),
             (context, scheme, callback, user_data, user_data_destroy_func))
WM_ON_DEMAND(void, webkit_web_view_evaluate_javascript,
             (WebKitWebView * web_view, const char* script, gssize length, const char* world_name,
              const char* source_uri, GCancellable* cancellable, GAsyncReadyCallback callback,
              gpointer user_data),
             (web_view, script, length, world_name, source_uri, cancellable, callback, user_data))
WM_ON_DEMAND(WebKitSettings*, webkit_web_view_get_settings, (WebKitWebView * web_view), (web_view))
WM_ON_DEMAND(GType, webkit_web_view_get_type, (), ())
WM_ON_DEMAND(const gchar*, webkit_web_view_get_uri, (WebKitWebView * web_view), (web_view))
WM_ON_DEMAND(void, webkit_web_view_load_uri, (WebKitWebView * web_view, const gchar* uri),
             (web_view, uri))
