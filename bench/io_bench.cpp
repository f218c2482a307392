// Throughput of the engine's byte streams: multiplexed writes and reads of
// small and large pieces through a local socket pair whose far end is served
// by a thread (a raw drain for writes, a frame source for reads).
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "io/io.h"

namespace {

int engine_fd = -1, peer_fd = -1;
std::atomic<bool> stop_peer;
// Where the peer is in its frame stream; kept across peer restarts.
size_t peer_off;
std::thread peer;

void start_engine()
{
    if (engine_fd >= 0)
        return;
    int fd[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fd);
    engine_fd = fd[0];
    peer_fd = fd[1];
    fcntl(engine_fd, F_SETFL, fcntl(engine_fd, F_GETFL) | O_NONBLOCK);
    io_start_multiplex_out(engine_fd);
    io_start_multiplex_in(engine_fd);
}

// The peer drains what the engine writes and keeps sending one endless data
// frame for the engine to read.
void start_peer()
{
    stop_peer = false;
    peer = std::thread([] {
        // Back-to-back data frames of 65532 bytes, written from a rotating offset.
        std::string frames(65536, 'r');
        uint32_t hdr = (7u << 24) + 65532;
        memcpy(frames.data(), &hdr, 4);
        size_t off = peer_off;
        char buf[1 << 16];
        fcntl(peer_fd, F_SETFL, fcntl(peer_fd, F_GETFL) | O_NONBLOCK);
        while (!stop_peer) {
            bool busy = read(peer_fd, buf, sizeof buf) > 0;
            ssize_t w = write(peer_fd, frames.data() + off, frames.size() - off);
            if (w > 0) {
                busy = true;
                off = (off + w) % frames.size();
            }
            if (!busy)
                usleep(50);
        }
        peer_off = off;
    });
}

void stop()
{
    stop_peer = true;
    peer.join();
}

void BM_WriteBuf(benchmark::State &state)
{
    start_engine();
    start_peer();
    std::string piece(state.range(0), 'w');
    for (auto _ : state)
        write_buf(engine_fd, piece.data(), piece.size());
    io_flush(FULL_FLUSH);
    stop();
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteBuf)->Arg(4)->Arg(64)->Arg(4096)->Arg(32768);

void BM_ReadBuf(benchmark::State &state)
{
    start_engine();
    start_peer();
    std::string piece(state.range(0), 0);
    for (auto _ : state)
        read_buf(engine_fd, piece.data(), piece.size());
    stop();
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadBuf)->Arg(4)->Arg(64)->Arg(4096)->Arg(32768);

} // namespace

BENCHMARK_MAIN();
