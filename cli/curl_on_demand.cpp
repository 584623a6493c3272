// The program's libcurl entry points, loaded on first use. libcurl and the
// two dozen libraries it pulls in (TLS, Kerberos, LDAP, SSH, IDN ...) cost
// the dynamic loader several milliseconds at every start, and most commands
// (`version`, the coding tools' hooks, the tray's queries) never make a
// request. Linked into the program only (with --as-needed, so libcurl is no
// start-up dependency); the libraries and tests keep calling libcurl itself.
//
// When libcurl cannot be loaded every call fails the way libcurl reports an
// unavailable resource: no handle, CURLE_FAILED_INIT, CURLUE_OUT_OF_MEMORY.
#include <curl/curl.h>

#include <cstdarg>
#include <cstdio>

#undef curl_easy_setopt
#undef curl_easy_getinfo

#include "cli/on_demand_library.hpp"

namespace {

constexpr char kSoname[] = "libcurl.so.4";
constexpr char kLabel[] = "libcurl";

template <class F>
F resolve(const char* name) {
  return qm::cli::resolve_in<F>(qm::cli::on_demand_library<kSoname, kLabel>(), name);
}

// Each entry point looks its function up once.
#define QM_CURL_FN(name) static const auto fn = resolve<decltype(&::name)>(#name)

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  QM_CURL_FN(curl_global_init);
  return fn != nullptr ? fn(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  QM_CURL_FN(curl_easy_init);
  return fn != nullptr ? fn() : nullptr;
}

// Every option value (long, pointer, curl_off_t) and every information
// pointer is one 64-bit word in the calling convention of the platforms
// this program is built for, so one word is passed on.
static_assert(sizeof(void*) == sizeof(long) && sizeof(curl_off_t) == sizeof(long));

// The signatures are libcurl's own, so the last named parameter is an enum;
// its values are int-sized and pass as an int, which clang's va_start check
// does not take into account.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  QM_CURL_FN(curl_easy_setopt);
  va_list args;
  va_start(args, option);
  void* value = va_arg(args, void*);
  va_end(args);
  return fn != nullptr ? fn(curl, option, value) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  QM_CURL_FN(curl_easy_getinfo);
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return fn != nullptr ? fn(curl, info, out) : CURLE_FAILED_INIT;
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

CURLcode curl_easy_perform(CURL* curl) {
  QM_CURL_FN(curl_easy_perform);
  return fn != nullptr ? fn(curl) : CURLE_FAILED_INIT;
}

void curl_easy_reset(CURL* curl) {
  QM_CURL_FN(curl_easy_reset);
  if (fn != nullptr) fn(curl);
}

void curl_easy_cleanup(CURL* curl) {
  QM_CURL_FN(curl_easy_cleanup);
  if (fn != nullptr) fn(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  QM_CURL_FN(curl_easy_strerror);
  return fn != nullptr ? fn(code) : "libcurl could not be loaded";
}

void curl_free(void* p) {
  QM_CURL_FN(curl_free);
  if (fn != nullptr) fn(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  QM_CURL_FN(curl_slist_append);
  return fn != nullptr ? fn(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  QM_CURL_FN(curl_slist_free_all);
  if (fn != nullptr) fn(list);
}

CURLU* curl_url(void) {
  QM_CURL_FN(curl_url);
  return fn != nullptr ? fn() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  QM_CURL_FN(curl_url_cleanup);
  if (fn != nullptr) fn(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  QM_CURL_FN(curl_url_get);
  return fn != nullptr ? fn(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  QM_CURL_FN(curl_url_set);
  return fn != nullptr ? fn(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

// The multi interface, which the upload form uses: the linker may take that
// module into the program for a shared library instantiation it also holds.
CURLM* curl_multi_init(void) {
  QM_CURL_FN(curl_multi_init);
  return fn != nullptr ? fn() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  QM_CURL_FN(curl_multi_cleanup);
  return fn != nullptr ? fn(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  QM_CURL_FN(curl_multi_add_handle);
  return fn != nullptr ? fn(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  QM_CURL_FN(curl_multi_remove_handle);
  return fn != nullptr ? fn(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  QM_CURL_FN(curl_multi_perform);
  return fn != nullptr ? fn(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeout_ms, int* ready) {
  QM_CURL_FN(curl_multi_poll);
  return fn != nullptr ? fn(multi, extra, count, timeout_ms, ready) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  QM_CURL_FN(curl_multi_info_read);
  return fn != nullptr ? fn(multi, queued) : nullptr;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  QM_CURL_FN(curl_multi_wakeup);
  return fn != nullptr ? fn(multi) : CURLM_INTERNAL_ERROR;
}

}  // extern "C"
