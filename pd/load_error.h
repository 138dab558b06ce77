// Why the last load of rules refused or failed, as one line a host can put
// in its log. The pd database loader writes it at the end of every
// vrn_pd_database_init; the global rules copy, which starts with that loader
// and may go on to the region dumps, writes it again at the end of every
// vrn_make_global_copy. Empty after a load that succeeded.
#pragma once

namespace vrn::load_error {

// Replaces the text (printf format; cut to the buffer, always terminated).
void set(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Empties the text.
void clear();
// The current text; valid until the next set or clear.
const char* text();

}  // namespace vrn::load_error
