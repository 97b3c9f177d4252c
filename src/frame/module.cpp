// Module state, library start and end, the library lock and messages.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "frame/frame.h"
#include "frame/messages.h"

namespace qv {
namespace {

std::mutex g_library_lock;
// How many ExportScopes of this thread are open while it holds the lock.
thread_local int t_depth = 0;

}  // namespace

Module& M() {
  // Never destroyed: WEP runs from the library's unload hook, which at process
  // exit comes after the static destructors of a library loaded with dlopen.
  static Module* const module = new Module();
  return *module;
}

int16_t LibraryStart(Platform& platform) {
  ExportScope scope;
  Module& m = M();
  m.platform = &platform;
  m.reg = RegistrationData{};
  m.share_seen = 0;
  m.tasks.clear();
  m.tasks.shrink_to_fit();
  m.handler = nullptr;
  m.handler_context = nullptr;
  m.caches.clear();
  return 1;
}

ExportScope::ExportScope() : owner_(t_depth == 0) {
  if (owner_) g_library_lock.lock();
  ++t_depth;
}

ExportScope::~ExportScope() {
  --t_depth;
  if (owner_) g_library_lock.unlock();
}

YieldScope::YieldScope() : saved_depth_(t_depth) {
  if (saved_depth_ > 0) {
    t_depth = 0;  // code run meanwhile on this thread (a host's handler) locks afresh
    g_library_lock.unlock();
  }
}

YieldScope::~YieldScope() {
  if (saved_depth_ > 0) {
    g_library_lock.lock();
    t_depth = saved_depth_;
  }
}

void YieldingSleep(uint64_t micros) {
  Platform& platform = P();
  YieldScope yield;
  platform.SleepMicros(micros);
}

int16_t ShowMessage(uint16_t owner, const char* text, const char* caption, uint16_t style) {
  const QV_MESSAGE_HANDLER handler = M().handler;
  void* const context = M().handler_context;
  Platform& platform = P();
  const SaveErrno keep;
  YieldScope yield;
  return handler ? handler(context, text, caption, style)
                 : platform.MessageBox(owner, text, caption, style);
}

void ReportError(const char* text) {
  char message[1024];
  std::snprintf(message, sizeof message, msg::kReportFormat, text ? text : "", Errno());
  ShowMessage(0, message, msg::kErrorCaption, QV_MB_OK | QV_MB_ICONSTOP);
}

}  // namespace qv

extern "C" {

QV_EXPORT int16_t QV_CALL WEP(int16_t /*reason*/) {
  qv::ExportScope scope;
  qv::Module& m = qv::M();
  if (m.platform == nullptr) return 1;
  const qv::FileHandle handle = qv::GetTaskDbHandle();
  if (handle >= 0) qv::CheckedClose(handle);
  m.tasks.clear();
  m.tasks.shrink_to_fit();
  m.caches.clear();
  return 1;
}

QV_EXPORT void QV_CALL TERMINATE(void) {
  qv::ExportScope scope;
  const qv::FileHandle handle = qv::GetTaskDbHandle();
  if (handle >= 0) qv::CheckedClose(handle);
  qv::SetTaskDbHandle(-1);
}

QV_EXPORT void QV_SET_MESSAGE_HANDLER(QV_MESSAGE_HANDLER handler, void* context) {
  qv::ExportScope scope;
  qv::M().handler = handler;
  qv::M().handler_context = handler ? context : nullptr;
}

QV_EXPORT const char* QV_GET_VERSION(void) { return QV_VERSION; }

}  // extern "C"
