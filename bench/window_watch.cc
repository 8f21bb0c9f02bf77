// Starts a window program and says when its window appeared and when it
// first showed more than a plain colour, for the window benchmark.
//
//   DISPLAY=:N tovrix_window_watch PROGRAM [ARGUMENT...]
//
// Prints, as each happens, in milliseconds since just before the fork:
//   pid N         the program's process id
//   mapped MS     the first top-level window was mapped (MapNotify on the root)
//   painted MS    that window first held more than one colour in two of
//                 its rows or its middle column
// then waits for the program to end and exits with its status. Meant for a
// display without a window manager (Xvfb), where top-level windows are the
// root's children. Painting is sampled by reading two rows and a column of
// the window every 2 ms: a program that paints its background in one flat colour first
// (a web view before its page) counts as painted once the page shows.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

double nowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// True when the strip of the window from (x, y), `width` × `height` (one of
// them 1), holds pixels of more than one colour (a few stray pixels aside).
bool stripVaries(Display* display, Window window, int x, int y, int width, int height) {
  XImage* strip = XGetImage(display, window, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  if (strip == nullptr) return false;
  unsigned long first = XGetPixel(strip, 0, 0);
  int other = 0;
  for (int i = 1; i < width * height; ++i) other += XGetPixel(strip, i % width, i / width) != first;
  XDestroyImage(strip);
  return other > width * height / 50;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENT...]\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "tovrix_window_watch: cannot open the display\n");
    return 2;
  }
  Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);

  const double start = nowMs();
  pid_t child = fork();
  if (child == 0) {
    close(ConnectionNumber(display));
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  std::printf("pid %d\n", int(child));
  std::fflush(stdout);

  Window shown = 0;
  while (shown == 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != MapNotify || event.xmap.event != root || event.xmap.override_redirect) continue;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, event.xmap.window, &attributes) || attributes.width < 100) continue;
    shown = event.xmap.window;
    std::printf("mapped %.1f\n", nowMs() - start);
    std::fflush(stdout);
  }

  for (int tries = 0; tries < 30000; ++tries) {  // a minute at most
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, shown, &attributes)) break;
    int width = attributes.width, height = attributes.height;
    if (stripVaries(display, shown, 0, height / 2, width, 1) || stripVaries(display, shown, 0, height / 4, width, 1) ||
        stripVaries(display, shown, width / 2, 0, 1, height)) {
      std::printf("painted %.1f\n", nowMs() - start);
      std::fflush(stdout);
      break;
    }
    usleep(2000);
  }
  XCloseDisplay(display);

  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
