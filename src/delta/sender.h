// The sender: answers the generator's requests on the sending side by
// matching its files against the receiver's block signatures, and forwards
// each request to the receiver. Walks the phases of the run.
#pragma once

#include "common.h"

struct file_struct;

// Main loop; returns when the generator's last end index has been answered.
void send_files(int f_in, int f_out);

// Writes an index and, from protocol 29 on, its item flags with the optional
// basis type (IF_BASIS_TYPE) and extra name (IF_XNAME): the request format
// that read_ndx_and_attrs reads.
void write_ndx_and_attrs(int f_out, int32 ndx, int iflags, const char *fname, file_struct *file,
                         uchar fnamecmp_type, const char *buf, int len);

// The receiving side reports file `ndx` as safely transferred: with
// --remove-source-files the source file is removed unless it changed.
void successful_send(int32 ndx);

// Makes this process's message dispatch the sender's: success notes (for
// --remove-source-files) and the deletions the receiving side reports.
void install_sender_msg_handlers();
