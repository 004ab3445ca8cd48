/* isolate.c

   The launcher of every test.  It runs one command with an empty /dev/shm
   and an empty /tmp of its own, so that tests running at once share no
   named semaphore and no temporary file, and it ends every process that
   the command started when the command ends or is stopped, whatever
   process group or session they are in.

       isolate [--unlocked] COMMAND [ARGUMENT...]

   Where the kernel allows it, the command runs in a mount namespace of its
   own, with a tmpfs mounted on /dev/shm and another on /tmp (TMPDIR is set
   to /tmp), and in a PID namespace of its own, whose processes the kernel
   kills when its first process ends.  As root that needs no more; as
   another user it is all made in a user namespace of its own, in which the
   user keeps its own user and group ID (and so, once the command is
   executed, no privilege that it had not before).  The directories of the
   source and build trees that lie under /tmp stay where they are, bound
   into the new /tmp.  Mounts are made private first, so that nothing
   mounted here reaches the machine's own tree, even where / is a shared
   mount, as systemd makes it.

   Where no namespace can be made (user namespaces forbidden by a sysctl, a
   security module or a seccomp filter), the command runs on the machine's
   own /dev/shm, and only one such command at a time: each holds a lock on
   a file beside this program while it runs.  TMPDIR is then a directory
   of the command's own, made (mode 0700) in TMPDIR or /tmp, and removed
   with all it holds once the command and what it started have ended; a
   TMPDIR under a directory that another user can change is refused.  With --unlocked,
   the command takes that lock itself where it opens a named semaphore (as
   the tests' NamedSemaphores fixture does), and needs it nowhere else, so
   that a test program's listing and its other tests run at once.

   It exports what the command was given:
     SYNCDEMOS_PRIVATE_SHM  "NS_BEFORE NS DEV_BEFORE DEV": the inode numbers
                            of the mount namespace before and after, and the
                            device numbers of /dev/shm before and after;
                            set only where the namespace was made.
     SYNCDEMOS_SHARED_SHM   why no namespace could be made, and what would
                            allow one; set only where none was.
     SYNCDEMOS_SHM_LOCK     the lock file, with SYNCDEMOS_SHARED_SHM and
                            --unlocked, for the command to take.

   A SIGINT, SIGTERM, SIGHUP or SIGQUIT is passed on to the command; what
   is still running 3 seconds later is killed.  The command's parent (CTest)
   ending sends this process SIGTERM, and this process ending kills the
   command (PR_SET_PDEATHSIG).

   Exits 125 when it can't run the command at all, 127 when COMMAND can't
   be executed, 128 + N when the command was ended by signal N or this
   process was stopped by it; otherwise with the command's own status. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef SOURCE_DIR
#define SOURCE_DIR ""
#endif
#ifndef BINARY_DIR
#define BINARY_DIR ""
#endif

/* The seconds a stopped command has to end before it is killed. */
enum { GRACE_SECONDS = 3 };

/* The signals that stop the command, and the child's exit, all blocked in
   this process and taken with sigtimedwait. */
static sigset_t watched;
/* The signal mask this process was started with, which the command gets. */
static sigset_t original_mask;
/* The signals of `watched` that the caller set to be ignored: a signal
   ignored by the caller (SIGINT for a command started with &) is not one
   to stop for. */
static sigset_t ignored_by_caller;

/* Why the namespace could not be made, for SYNCDEMOS_SHARED_SHM. */
static char reason[512];

static void
note_reason(const char *what, int error)
{
    snprintf(reason, sizeof reason, "%s: %s", what, strerror(error));
}

/* Writes one line to a file of /proc/self; 0 (with the reason noted) if
   it can't. */
static int
write_proc(const char *path, const char *line)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd == -1) {
        note_reason(path, errno);
        return 0;
    }
    size_t length = strlen(line);
    int written = write(fd, line, length) == (ssize_t) length;
    if (!written)
        note_reason(path, errno);
    close(fd);
    return written;
}

/* Maps this process's user and group ID in the user namespace it has just
   entered to themselves. */
static int
map_own_ids(uid_t uid, gid_t gid)
{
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

/* Makes every mount of this namespace private, so that nothing mounted
   here propagates to the machine's tree.  In a chroot whose root is no
   mount point, that is the mount that holds /dev/shm: the first of /,
   /dev/shm and /dev that is a mount point. */
static int
make_mounts_private(void)
{
    static const char *const holders[] = {"/", "/dev/shm", "/dev", NULL};
    for (int i = 0; holders[i] != NULL; i++) {
        if (mount(NULL, holders[i], NULL, MS_REC | MS_PRIVATE, NULL) == 0)
            return 1;
        if (errno != EINVAL)
            break;
    }
    note_reason("mount --make-rprivate", errno);
    return 0;
}

/* The first component under /tmp of PATH's real path ("x" of /tmp/x/y),
   copied into NAME; 0 when PATH is not under /tmp. */
static int
under_tmp(const char *path, char name[NAME_MAX + 1])
{
    char real[PATH_MAX];
    char tmp[PATH_MAX];
    if (path[0] == '\0' || realpath(path, real) == NULL || realpath("/tmp", tmp) == NULL)
        return 0;
    size_t length = strlen(tmp);
    if (strncmp(real, tmp, length) != 0 || real[length] != '/')
        return 0;
    const char *start = real + length + 1;
    size_t size = strcspn(start, "/");
    if (size == 0 || size > NAME_MAX)
        return 0;
    memcpy(name, start, size);
    name[size] = '\0';
    return 1;
}

/* Mounts a tmpfs of this namespace's own on /tmp, with the directories of
   the source and build trees and of the working directory that are under
   /tmp bound back into it, and points TMPDIR there.  Leaves /tmp as it was
   where any of that can't be done. */
static void
private_tmp(void)
{
    char cwd[PATH_MAX];
    const char *paths[] = {SOURCE_DIR, BINARY_DIR, getcwd(cwd, sizeof cwd) ? cwd : "", NULL};
    char names[3][NAME_MAX + 1];
    int count = 0;
    for (int i = 0; paths[i] != NULL; i++) {
        if (!under_tmp(paths[i], names[count]))
            continue;
        int seen = 0;
        for (int j = 0; j < count; j++)
            seen |= strcmp(names[j], names[count]) == 0;
        if (!seen)
            count++;
    }
    int old_tmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (old_tmp == -1)
        return;
    if (mount("tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == -1) {
        close(old_tmp);
        return;
    }
    for (int i = 0; i < count; i++) {
        char from[PATH_MAX];
        char to[PATH_MAX];
        snprintf(from, sizeof from, "/proc/self/fd/%d/%s", old_tmp, names[i]);
        snprintf(to, sizeof to, "/tmp/%s", names[i]);
        if (mkdir(to, 0700) == -1 || mount(from, to, NULL, MS_BIND | MS_REC, NULL) == -1) {
            umount2("/tmp", MNT_DETACH);
            close(old_tmp);
            return;
        }
    }
    close(old_tmp);
    setenv("TMPDIR", "/tmp", 1);
}

/* Enters the namespaces of FLAGS (all but the PID namespace, which the
   clone that made this process entered) and mounts what the command gets.
   0, with the reason noted, when any of it is refused. */
static int
set_up_namespace(int flags, uid_t uid, gid_t gid, unsigned long ns_before, unsigned long shm_before)
{
    if ((flags & CLONE_NEWUSER) && !map_own_ids(uid, gid))
        return 0;
    if (!make_mounts_private())
        return 0;
    if (mount("shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == -1) {
        note_reason("mount a tmpfs on /dev/shm", errno);
        return 0;
    }
    /* This namespace's own /proc, whose process IDs are those that its
       processes see. */
    if ((flags & CLONE_NEWPID) &&
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL) == -1) {
        note_reason("mount /proc", errno);
        return 0;
    }
    private_tmp();
    unsigned long ns = 0;
    unsigned long shm = 0;
    if (!where(&ns, &shm))
        return 0;
    char value[96];
    snprintf(value, sizeof value, "%lu %lu %lu %lu", ns_before, ns, shm_before, shm);
    setenv("SYNCDEMOS_PRIVATE_SHM", value, 1);
    unsetenv("SYNCDEMOS_SHARED_SHM");
    unsetenv("SYNCDEMOS_SHM_LOCK");
    return 1;
}

/* Executes the command, with the signal mask this process was given. */
static void
execute(char *argv[])
{
    sigprocmask(SIG_SETMASK, &original_mask, NULL);
    execvp(argv[0], argv);
    perror(argv[0]);
    _exit(127);
}

/* The status to exit with for a wait status. */
static int
exit_code(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 125;
}

/* Whether SIG stops the command: one of `watched` but SIGCHLD, and not
   ignored by the caller. */
static int
stops_on(int sig)
{
    return sig != SIGCHLD && !sigismember(&ignored_by_caller, sig);
}

/* Does nothing: a handler makes the first process of a PID namespace take
   a signal at all, which the kernel otherwise drops for it, since it is
   the namespace's init.  The signal stays blocked, for sigwaitinfo. */
static void
take(int sig)
{
    (void) sig;
}

/* The first process of a new PID namespace: starts the command, passes on
   the signals that stop it, and reaps every process of the namespace that
   ends, until the command ends; then ends with its status, and the kernel
   kills what is left in the namespace. */
static void
first_of_namespace(char *argv[])
{
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember(&watched, sig) && !sigismember(&ignored_by_caller, sig))
            signal(sig, take);
    pid_t command = fork();
    if (command == -1) {
        perror("isolate: fork");
        _exit(125);
    }
    if (command == 0)
        execute(argv);
    for (;;) {
        siginfo_t info;
        int sig = sigwaitinfo(&watched, &info);
        if (sig == -1)
            continue;
        if (sig != SIGCHLD) {
            if (stops_on(sig))
                kill(command, sig);
            continue;
        }
        int status = 0;
        pid_t ended;
        while ((ended = waitpid(-1, &status, WNOHANG)) > 0)
            if (ended == command)
                _exit(exit_code(status));
    }
}

/* The process IDs of this process's children, into PIDS (at most MAX);
   how many, or -1 when the kernel can't list them. */
static int
children(pid_t *pids, int max)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%ld/children", (long) getpid());
    FILE *file = fopen(path, "re");
    if (file == NULL)
        return -1;
    int count = 0;
    long pid;
    while (count < max && fscanf(file, "%ld", &pid) == 1)
        pids[count++] = (pid_t) pid;
    fclose(file);
    return count;
}

/* Kills every process descended from this one.  This process is their
   subreaper, so that the children of one that is killed become its own,
   and are found in turn. */
static void
kill_descendants(void)
{
    for (int round = 0; round < 1000; round++) {
        pid_t pids[256];
        int count = children(pids, 256);
        if (count <= 0)
            break;
        for (int i = 0; i < count; i++)
            kill(pids[i], SIGKILL);
        for (int i = 0; i < count; i++)
            waitpid(pids[i], NULL, 0);
    }
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
}

/* Waits for the child CHILD, passing the signals that stop it on; kills
   it, and whatever else is left, 3 seconds after the first.  The status to
   exit with. */
static int
supervise(pid_t child)
{
    int stopped_by = 0;
    struct timespec deadline = {0, 0};
    int status = -1;
    while (status == -1) {
        siginfo_t info;
        struct timespec left = {GRACE_SECONDS, 0};
        if (stopped_by) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            left.tv_sec = deadline.tv_sec - now.tv_sec;
            left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
            if (left.tv_nsec < 0) {
                left.tv_sec--;
                left.tv_nsec += 1000000000L;
            }
            if (left.tv_sec < 0) {
                kill(child, SIGKILL);
                left.tv_sec = 1;
                left.tv_nsec = 0;
            }
        }
        int sig = stopped_by ? sigtimedwait(&watched, &info, &left) : sigwaitinfo(&watched, &info);
        if (sig == SIGCHLD) {
            int child_status = 0;
            pid_t ended;
            while ((ended = waitpid(-1, &child_status, WNOHANG)) > 0)
                if (ended == child)
                    status = child_status;
        } else if (sig > 0 && stops_on(sig)) {
            kill(child, sig);
            if (!stopped_by) {
                stopped_by = sig;
                clock_gettime(CLOCK_MONOTONIC, &deadline);
                deadline.tv_sec += GRACE_SECONDS;
            }
        }
    }
    kill_descendants();
    return stopped_by ? 128 + stopped_by : exit_code(status);
}

/* A new process, as fork makes, in the new namespaces of FLAGS. */
static pid_t
clone_into(int flags)
{
    return (pid_t) syscall(SYS_clone, (unsigned long) (flags | SIGCHLD), NULL, NULL, NULL, NULL);
}

/* Tries to run the command in new namespaces of FLAGS: a child made in
   them sets them up and, where that works, runs the command and is
   supervised; where it doesn't, it says why through a pipe and ends, and
   this returns -1 with the reason noted. */
static int
run_in_namespace(int flags, char *argv[], unsigned long ns_before, unsigned long shm_before)
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    int report[2];
    if (pipe2(report, O_CLOEXEC) == -1) {
        note_reason("pipe", errno);
        return -1;
    }
    fflush(NULL);
    pid_t child = clone_into(flags);
    if (child == -1) {
        note_reason((flags & CLONE_NEWUSER) ? "unshare (a user namespace)"
                                            : "unshare (a mount namespace)",
                    errno);
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (child == 0) {
        close(report[0]);
        /* Ended with this process's supervisor, whatever ends it. */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!set_up_namespace(flags, uid, gid, ns_before, shm_before)) {
            ssize_t ignored = write(report[1], reason, strlen(reason));
            (void) ignored;
            _exit(125);
        }
        if (flags & CLONE_NEWPID) {
            close(report[1]);
            first_of_namespace(argv);
        }
        execute(argv);
    }
    close(report[1]);
    char said[sizeof reason];
    ssize_t length = read(report[0], said, sizeof said - 1);
    close(report[0]);
    if (length > 0) {
        said[length] = '\0';
        snprintf(reason, sizeof reason, "%s", said);
        waitpid(child, NULL, 0);
        return -1;
    }
    return supervise(child);
}

/* Adds to the reason the setting that would allow user namespaces, where
   one of the kernel's forbids them. */
static void
add_setting_to_reason(void)
{
    static const struct {
        const char *path;
        const char *refuses;
        const char *command;
    } settings[] = {
        {"/proc/sys/user/max_user_namespaces", "0", "sysctl user.max_user_namespaces=10000"},
        {"/proc/sys/kernel/unprivileged_userns_clone", "0",
         "sysctl kernel.unprivileged_userns_clone=1"},
        {"/proc/sys/kernel/apparmor_restrict_unprivileged_userns", "1",
         "sysctl kernel.apparmor_restrict_unprivileged_userns=0"},
    };
    for (size_t i = 0; i < sizeof settings / sizeof settings[0]; i++) {
        char value[16] = "";
        FILE *file = fopen(settings[i].path, "re");
        if (file == NULL)
            continue;
        int read_one = fscanf(file, "%15s", value) == 1;
        fclose(file);
        if (read_one && strcmp(value, settings[i].refuses) == 0) {
            size_t used = strlen(reason);
            snprintf(reason + used, sizeof reason - used, "; root allows them with %s",
                     settings[i].command);
            return;
        }
    }
}

/* The first directory on the way from / to PATH (resolved) that another
   user owns, or that others can write without the sticky bit, copied into
   WHO; 0 when there is none.  Such a directory would let that user rename
   the command's temporary directory and put a link in its place.  -1,
   with errno set, when PATH can't be resolved. */
static int
changeable_by_others(const char *path, char who[PATH_MAX])
{
    char real[PATH_MAX];
    if (realpath(path, real) == NULL)
        return -1;
    for (;;) {
        struct stat st;
        if (stat(real, &st) == -1 ||
            (strcmp(real, "/") != 0 && st.st_uid != 0 && st.st_uid != geteuid()) ||
            ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))) {
            snprintf(who, PATH_MAX, "%s", real);
            return 1;
        }
        char *slash = strrchr(real, '/');
        if (slash == real) {
            if (real[1] == '\0')
                return 0;
            real[1] = '\0';
        } else {
            *slash = '\0';
        }
    }
}

/* Removes one entry of the command's temporary directory, for nftw. */
static int
remove_entry(const char *path, const struct stat *status, int type, struct FTW *at)
{
    (void) status;
    (void) at;
    if ((type == FTW_DP ? rmdir(path) : unlink(path)) == -1 && errno != ENOENT)
        perror(path);
    return 0;
}

/* Runs the command with the machine's own /dev/shm, holding the lock
   beside this program unless UNLOCKED, and with a temporary directory of
   its own as TMPDIR. */
static int
run_shared(int unlocked, char *argv[])
{
    char lock[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", lock, sizeof lock - 32);
    if (length <= 0) {
        perror("isolate: /proc/self/exe");
        return 125;
    }
    lock[length] = '\0';
    char *slash = strrchr(lock, '/');
    strcpy(slash != NULL ? slash + 1 : lock, "named-semaphores.lock");
    add_setting_to_reason();
    setenv("SYNCDEMOS_SHARED_SHM", reason, 1);
    unsetenv("SYNCDEMOS_PRIVATE_SHM");
    unsetenv("SYNCDEMOS_SHM_LOCK");
    if (unlocked) {
        setenv("SYNCDEMOS_SHM_LOCK", lock, 1);
    } else {
        int fd = open(lock, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd == -1 || flock(fd, LOCK_EX) == -1) {
            perror(lock);
            return 125;
        }
    }
    const char *parent = getenv("TMPDIR");
    char tmp[PATH_MAX];
    if (parent == NULL || parent[0] != '/')
        parent = "/tmp";
    char changeable[PATH_MAX];
    int changeable_by = changeable_by_others(parent, changeable);
    if (changeable_by == -1) {
        fprintf(stderr, "isolate: TMPDIR %s: %s\n", parent, strerror(errno));
        return 125;
    }
    if (changeable_by) {
        fprintf(stderr,
                "isolate: TMPDIR %s is under %s, which another user can change; set TMPDIR to a "
                "directory of your own\n",
                parent, changeable);
        return 125;
    }
    if ((size_t) snprintf(tmp, sizeof tmp, "%s/isolate.XXXXXX", parent) >= sizeof tmp) {
        fprintf(stderr, "isolate: TMPDIR is too long: %s\n", parent);
        return 125;
    }
    if (mkdtemp(tmp) == NULL) {
        perror(tmp);
        return 125;
    }
    setenv("TMPDIR", tmp, 1);
    fflush(NULL);
    pid_t child = fork();
    if (child == -1) {
        perror("isolate: fork");
        return 125;
    }
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execute(argv);
    }
    int status = supervise(child);
    /* Every process that the command started has ended: nothing writes
       here any more.  Symbolic links are removed, never followed, and no
       other filesystem is entered. */
    nftw(tmp, remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    return status;
}

int
main(int argc, char *argv[])
{
    int unlocked = argc > 1 && strcmp(argv[1], "--unlocked") == 0;
    if (argc < 2 + unlocked) {
        fprintf(stderr, "usage: isolate [--unlocked] COMMAND [ARGUMENT...]\n");
        return 2;
    }
    char **command = argv + 1 + unlocked;

    sigemptyset(&watched);
    sigemptyset(&ignored_by_caller);
    int signals[] = {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (size_t i = 0; i < sizeof signals / sizeof signals[0]; i++) {
        struct sigaction action;
        sigaddset(&watched, signals[i]);
        if (sigaction(signals[i], NULL, &action) == 0 && action.sa_handler == SIG_IGN)
            sigaddset(&ignored_by_caller, signals[i]);
    }
    /* Children that end are waited for here: SIGCHLD ignored would reap
       them unseen. */
    signal(SIGCHLD, SIG_DFL);
    sigdelset(&ignored_by_caller, SIGCHLD);
    sigprocmask(SIG_BLOCK, &watched, &original_mask);
    /* CTest ending stops the command as a signal would; one that ended
       before this was asked for is seen in the parent that took its place. */
    pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        raise(SIGTERM);
    /* The children of a process that ends become this one's, to be ended
       with the rest. */
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    unsigned long ns_before = 0;
    unsigned long shm_before = 0;
    if (!where(&ns_before, &shm_before))
        return 125;
    int flags = CLONE_NEWNS | (geteuid() == 0 ? 0 : CLONE_NEWUSER);
    int status = run_in_namespace(flags | CLONE_NEWPID, command, ns_before, shm_before);
    if (status == -1)
        status = run_in_namespace(flags, command, ns_before, shm_before);
    if (status == -1)
        status = run_shared(unlocked, command);
    return status;
}
