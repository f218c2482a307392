// Batch files: recording the stream a receiver reads into a file (with a
// shell script that replays it), and the option flags stored at its head.
// The I/O engine does the copying; replay is set up by the start-up code.
#pragma once

// Writes FILE.sh, whose one command line replays the batch; file_arg_cnt is
// the number of trailing file arguments of argv.
void write_batch_shell_file(int argc, char *argv[], int file_arg_cnt);
// The same, given the file arguments as parsed (options may follow them).
void write_batch_shell_file(int argc, char *argv[], int file_arg_cnt, char **file_args);

// The stream flags: an int with one bit per option that shapes the stream.
void write_stream_flags(int fd);
void read_stream_flags(int fd);
// The decoder behind read_stream_flags(): the flags into the replay state.
struct wire_reader;
int get_stream_flags(wire_reader *r);
// Replaying: brings the options in line with the flags read from the batch.
void check_batch_flags();

// Writes the protocol header to the batch file and starts copying the
// traffic of fd into it; stop_write_batch ends all copying.
void start_write_batch(int fd);
void stop_write_batch();
