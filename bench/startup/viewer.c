/* The bare viewer the shell's start-up is compared with: one GTK window with
 * one WebKitWebView on a URL.
 *
 *   tvx-bare-viewer URL
 *       opens the window at once (the server is already listening);
 *   tvx-bare-viewer URL PROGRAM SCRIPT WORKDIR PORT
 *       starts PROGRAM SCRIPT in WORKDIR first, polls 127.0.0.1:PORT every
 *       200 ms until it accepts a connection, then opens the window: the plain
 *       sequential way. The server is killed when the window closes.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

extern char** environ;

static int accepts(unsigned short port)
{
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(port)};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int ok = fd >= 0 && connect(fd, (struct sockaddr*)&address, sizeof address) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

static pid_t start_server(char** argv)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, argv[4]);
    char* args[] = {argv[2], argv[3], NULL};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[2], &actions, NULL, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]); /* fds[1] stays open, unwritten, until we end */
    return rc == 0 ? pid : -1;
}

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 6) {
        fprintf(stderr, "usage: %s URL [PROGRAM SCRIPT WORKDIR PORT]\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);

    pid_t server = -1;
    if (argc == 6) {
        server = start_server(argv);
        if (server < 0) {
            perror("start server");
            return 1;
        }
        unsigned short port = (unsigned short)atoi(argv[5]);
        for (int attempt = 0; attempt < 150 && !accepts(port); ++attempt) {
            struct timespec pause = {0, 200 * 1000 * 1000};
            nanosleep(&pause, NULL);
        }
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare viewer");
    gtk_window_set_default_size(GTK_WINDOW(window), 820, 640);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();

    if (server > 0)
        kill(server, SIGKILL);
    return 0;
}
