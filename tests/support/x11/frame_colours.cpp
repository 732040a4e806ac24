// Watches a window's pixels from the moment it is mapped, the way a user sees them.
//
//   x11_frame_colours NAME TIMEOUT_S WATCH_X,WATCH_Y UNTIL_X,UNTIL_Y=RRGGBB
//
// Waits for a viewable top-level window named NAME that is larger than 10 × 10 (GTK also
// maps a small leader window of the same name), then reads two pixels of the screen every
// 2 ms, in window coordinates: WATCH, whose every change is printed, and UNTIL, which ends
// the watch once it shows the colour RRGGBB (within a small tolerance). Prints, with
// milliseconds since this tool started:
//   window MS            the window was found mapped
//   colour MS RRGGBB     WATCH shows a new colour
//   drawn MS             UNTIL shows its colour
// Exits 0 once drawn, 1 when TIMEOUT_S passes first, 2 on bad arguments.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Point {
  int x = 0, y = 0;
};

bool parse_point(const char* text, Point& point) {
  return std::sscanf(text, "%d,%d", &point.x, &point.y) == 2;
}

long milliseconds_since(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string window_name(Display* display, Window window) {
  XTextProperty property{};
  std::string name;
  if (XGetWMName(display, window, &property) && property.value) {
    name.assign(reinterpret_cast<const char*>(property.value), property.nitems);
    XFree(property.value);
  }
  return name;
}

std::optional<Window> find_window(Display* display, const std::string& name) {
  Window root_return, parent_return, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent_return, &children,
                  &count))
    return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable || attributes.width <= 10 || attributes.height <= 10)
      continue;
    if (window_name(display, children[i]) == name) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

// The screen's colour at a point of `window`, as 0xRRGGBB.
unsigned long screen_colour(Display* display, Window window, Point point) {
  Window root = DefaultRootWindow(display), child;
  int x = 0, y = 0;
  XTranslateCoordinates(display, window, root, point.x, point.y, &x, &y, &child);
  XImage* image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return 0;
  unsigned long colour = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return colour;
}

bool near(unsigned long colour, unsigned long wanted) {
  for (int shift = 0; shift <= 16; shift += 8) {
    long difference =
        static_cast<long>((colour >> shift) & 0xff) - static_cast<long>((wanted >> shift) & 0xff);
    if (std::labs(difference) > 6) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Point watch, until;
  unsigned long until_colour = 0;
  const char* until_text = argc == 5 ? std::strchr(argv[4], '=') : nullptr;
  if (argc != 5 || !parse_point(argv[3], watch) || !until_text || !parse_point(argv[4], until)) {
    std::fprintf(stderr, "usage: %s NAME TIMEOUT_S X,Y X,Y=RRGGBB\n", argv[0]);
    return 2;
  }
  until_colour = std::strtoul(until_text + 1, nullptr, 16);
  const std::string name = argv[1];
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(std::atoi(argv[2]));

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  // A window that goes away while it is read must not end the watch.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

  std::optional<Window> window;
  while (!(window = find_window(display, name))) {
    if (Clock::now() > deadline) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::printf("window %ld\n", milliseconds_since(start));
  std::optional<unsigned long> last;
  while (Clock::now() <= deadline) {
    unsigned long colour = screen_colour(display, *window, watch);
    if (colour != last) {
      std::printf("colour %ld %06lx\n", milliseconds_since(start), colour);
      std::fflush(stdout);
      last = colour;
    }
    if (near(screen_colour(display, *window, until), until_colour)) {
      std::printf("drawn %ld\n", milliseconds_since(start));
      XCloseDisplay(display);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  XCloseDisplay(display);
  return 1;
}
