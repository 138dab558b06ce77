// The matcher's bit set (match_bits) and the flag word of a function entry.
//
// match_bits holds word_count 64-bit words; bit n is bit n % 64 of word
// n / 64. Pattern ids below confirm_base, confirmation bits and exception
// bits all name bits of it. Word 0 doubles as the word of condition bits
// that the matcher's filters maintain:
//
//   BIT  VALUE   SET OR CLEARED BY
//    1   0x2     cleared by every exception that fires; still set after a
//                failed search, it sends the check to the default recognizer
//    2   0x4     copied from the entry's flag 0x4 before any scan
//    3   0x8     copied from the entry's flag 0x8 before any scan
//    4   0x10    copied from the entry's flag 0x10 before any scan
//    7   0x80    set when a parameter matches the exclusion database
//    8   0x100   cleared when a parameter matches the exclusion database
//    9   0x200   cleared when the script name matches the exclusion database
//   10   0x400   set when the domain of a parameter matches the domain database
//   11   0x800   set when the mail heuristic reports a mail port
//   12   0x1000  cleared when the open entry's mode parameter is "r" or "rb"
//   13   0x2000  set when a parameter names a file marked as dangerous
//   14   0x4000  set when bit 13 is set or the administrator's exclusion list matches
//   15   0x8000  set when the call connects to port 25 (entry flag 0x8000)
//
// A filter that clears a bit matters only when the template presets it.
//
// The entry's flag word switches the steps on; where a step maintains a
// word-0 bit, its flag has that bit's value.
//
// Bit 15 and flag 0x8000 were unused (no step, and the rule compiler gives
// signatures bits from 16 up); the port-25 step took them. The compiler
// writes a port-25 condition as bits 0x800 and 0x8000 together, with both
// flags, so such a rule is also one that needs a parameter bit (0x800 is in
// kParamBits) and counts as the mail rule it is; kParamBits itself is left
// as it was, since entry reports and the call queue read it.
#pragma once

#include <stdint.h>

namespace vrn::match_bits {

// ---- Word-0 condition bits ----
inline constexpr uint64_t kDefaultRecognizer = 0x2;
// The flags 0x4, 0x8 and 0x10 copied into word 0 before any scan.
inline constexpr uint64_t kCopiedFlags = 0x1C;
inline constexpr uint64_t kExclusionArgsHit = 0x80;
inline constexpr uint64_t kExclusionArgsMiss = 0x100;
inline constexpr uint64_t kExclusionScriptMiss = 0x200;
inline constexpr uint64_t kDomainListed = 0x400;
inline constexpr uint64_t kMailPort = 0x800;
inline constexpr uint64_t kNotReadMode = 0x1000;
inline constexpr uint64_t kDangerMark = 0x2000;
inline constexpr uint64_t kFileTest = 0x4000;  // danger mark or exclusion list
inline constexpr uint64_t kSmtpPort = 0x8000;  // the port connected to is 25
// The parameter bits: those that come from looking at the call's
// parameters (bits 3, 5, 6, 7, 8, 10, 11, 12, 13 and 14).
inline constexpr uint64_t kParamBits = 0x7DE8;

// ---- Flags of a function entry ----
inline constexpr uint64_t kFlagReported = 0x1;  // no step; reported to the host
inline constexpr uint64_t kFlagScanData = 0x4;
inline constexpr uint64_t kFlagScanParams = 0x8;
inline constexpr uint64_t kFlagScanScript = 0x10;
inline constexpr uint64_t kFlagScanParam0 = 0x20;
inline constexpr uint64_t kFlagScanParam1 = 0x40;
inline constexpr uint64_t kFlagExclusionArgs = kExclusionArgsHit | kExclusionArgsMiss;
inline constexpr uint64_t kFlagExclusionScript = kExclusionScriptMiss;
inline constexpr uint64_t kFlagDomain = kDomainListed;
inline constexpr uint64_t kFlagMail = kMailPort;
inline constexpr uint64_t kFlagOpenMode = kNotReadMode;
inline constexpr uint64_t kFlagDangerMark = kDangerMark | kFileTest;
inline constexpr uint64_t kFlagFileTest = kFileTest;
inline constexpr uint64_t kFlagSmtp = kSmtpPort;

// Texts of at most this many bytes are not scanned against the exclusion
// and domain databases (parameters) or the exclusion database (script name).
inline constexpr uint64_t kShortText = 4;

}  // namespace vrn::match_bits
