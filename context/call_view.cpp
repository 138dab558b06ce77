/*
 * Gathers the state of the current call into one view: script, malware directory, call data and
 * parameters. Parameters are lazy: view_of_call sets one pending bit for each, and resolve fills
 * params[i] and clears its bit.
 */
#include "context/call_view.h"

#include <string.h>

#include "context/script.h"
#include "context/settings.h"

namespace vrn::context {

CallView view_of_call(const char* data, uint64_t length) {
  CallView v;
  v.count = clamp_param_count(param_count());
  // Each parameter is taken from the table on its first read.
  v.pending = (1u << v.count) - 1;
  const ScriptState script = cur_script_state();
  v.script = {script.name, static_cast<size_t>(script.name_len)};
  v.script_orig = script.orig;
  v.script_whitelist = script.whitelist;
  const MalwareDirState malware = malware_dir_state();
  v.malware_dir = malware.configured;
  v.malware_fd = malware.fd;
  if (data != nullptr) v.data = {data, static_cast<size_t>(length)};
  return v;
}

void CallView::resolve(int i) const {
  params[i] = whole_param(i);
  pending &= ~(1u << i);
}

void CallView::script_dir(char* out, const char* if_none) const {
  size_t len = script.len < kPathMax ? script.len : kPathMax - 1;
  const void* slash = memrchr(script.ptr, '/', len);
  size_t cut = slash != nullptr ? static_cast<size_t>(static_cast<const char*>(slash) - script.ptr) : 0;
  const char* from = slash != nullptr ? script.ptr : if_none;
  if (slash == nullptr) cut = strnlen(if_none, kPathMax - 1);
  memcpy(out, from, cut);
  out[cut] = '\0';
}

}  // namespace vrn::context
