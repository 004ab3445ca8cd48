/* isolate.c

   Runs one test with an empty /dev/shm of its own, so that tests running at
   once share no named semaphore: the test, and everything it starts, is in
   a private mount namespace with a tmpfs of its own mounted on /dev/shm.
   As root that is all; as another user it is made in a user namespace of
   its own too, in which the user keeps its own user and group ID (and so,
   once the test is executed, no privilege that it had not before).

   It exports SYNCDEMOS_PRIVATE_SHM, by which a test can tell that it runs
   in that namespace and on that /dev/shm: "NS_BEFORE NS DEV_BEFORE DEV",
   the inode number of the mount namespace before and after, and the
   device number of /dev/shm before and after.

       isolate COMMAND [ARGUMENT...]

   Exits 125 when the namespace can't be made, 127 when COMMAND can't be
   executed; otherwise the command's own status. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

/* Writes one line to a file of /proc/self; false (with the error said)
   if it can't. */
static int
write_proc(const char *path, const char *line)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd == -1) {
        perror(path);
        return 0;
    }
    size_t length = strlen(line);
    int written = write(fd, line, length) == (ssize_t) length;
    if (!written)
        perror(path);
    close(fd);
    return written;
}

/* A user namespace of its own, in which this process keeps its user and
   group ID and has the capability to mount. */
static int
own_user_namespace(void)
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) == -1) {
        perror("isolate: unshare (a user and mount namespace)");
        return 0;
    }
    char map[64];
    snprintf(map, sizeof map, "%lu %lu 1\n", (unsigned long) uid, (unsigned long) uid);
    if (!write_proc("/proc/self/uid_map", map))
        return 0;
    /* A gid_map can be written only once setgroups is denied. */
    if (!write_proc("/proc/self/setgroups", "deny\n"))
        return 0;
    snprintf(map, sizeof map, "%lu %lu 1\n", (unsigned long) gid, (unsigned long) gid);
    return write_proc("/proc/self/gid_map", map);
}

/* The inode number of this process's mount namespace and the device
   number of its /dev/shm. */
static int
where(unsigned long *ns, unsigned long *shm)
{
    struct stat st;
    if (stat("/proc/self/ns/mnt", &st) == -1) {
        perror("isolate: /proc/self/ns/mnt");
        return 0;
    }
    *ns = (unsigned long) st.st_ino;
    if (stat("/dev/shm", &st) == -1) {
        perror("isolate: /dev/shm");
        return 0;
    }
    *shm = (unsigned long) st.st_dev;
    return 1;
}

int
main(int argc, char *argv[])
{
    if (argc < 2) {
        fprintf(stderr, "usage: isolate COMMAND [ARGUMENT...]\n");
        return 2;
    }
    unsigned long ns_before = 0;
    unsigned long shm_before = 0;
    if (!where(&ns_before, &shm_before))
        return 125;
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) == -1) {
            perror("isolate: unshare (a mount namespace)");
            return 125;
        }
    } else if (!own_user_namespace()) {
        return 125;
    }
    /* Nothing mounted here reaches the machine's own tree.  In a chroot
       whose root is no mount point, that is the mount that holds /dev/shm:
       the first of /dev/shm, /dev and / that is a mount point. */
    static const char *const holders[] = {"/", "/dev/shm", "/dev", NULL};
    int made_private = 0;
    for (int i = 0; holders[i] != NULL && !made_private; i++) {
        if (mount(NULL, holders[i], NULL, MS_REC | MS_PRIVATE, NULL) == 0)
            made_private = 1;
        else if (errno != EINVAL)
            break;
    }
    if (!made_private) {
        perror("isolate: mount --make-rprivate");
        return 125;
    }
    if (mount("shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == -1) {
        perror("isolate: mount a tmpfs on /dev/shm");
        return 125;
    }
    unsigned long ns = 0;
    unsigned long shm = 0;
    if (!where(&ns, &shm))
        return 125;
    char value[96];
    snprintf(value, sizeof value, "%lu %lu %lu %lu", ns_before, ns, shm_before, shm);
    if (setenv("SYNCDEMOS_PRIVATE_SHM", value, 1) == -1) {
        perror("isolate: setenv");
        return 125;
    }
    execvp(argv[1], argv + 1);
    perror(argv[1]);
    return 127;
}
