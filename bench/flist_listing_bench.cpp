// Lists a directory tree through the file-list code the way a local listing
// does: a child process builds and sends the list, this process receives,
// sorts and prints it. Used by flist_memory.sh to measure what a list costs.
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "flist/flist.h"
#include "generator/generator.h"
#include "io/compat.h"
#include "options/options.h"
#include "util/util.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR/\n", argv[0]);
        return 1;
    }
    session.protocol_version = 31;
    session.use_safe_inc_flist = 1;
    opts.recurse = 1;
    opts.xfer_dirs = 1;
    opts.preserve_links = 1;
    opts.list_only = 1;
    session.am_starting_up = 0;
    init_flist();

    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) {
        perror("socketpair");
        return 1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 1;
    }
    if (pid == 0) {
        close(fd[1]);
        session.am_sender = 1;
        file_extra_cnt = 2;
        change_dir(".", CHDIR_REAL);
        send_file_list(fd[0], 1, argv + 1);
        _exit(0);
    }
    close(fd[0]);
    file_extra_cnt = 1;
    file_list *flist = recv_file_list(fd[1], -1);
    for (int i = flist->low; i <= flist->high; i++)
        list_file_entry(flist->sorted[i]);
    fflush(stdout);

    int status = 0;
    waitpid(pid, &status, 0);
    fprintf(stderr, "entries=%d\n", flist->used);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
