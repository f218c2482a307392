// The length of a whole-file checksum: the buffer bound and the length in use
// for this transfer, which the file list sets once the protocol is known and
// the hex formatter, the receiver and the matcher read.
#pragma once

constexpr int MAX_SUM_LEN = 16;

extern int checksum_len;
