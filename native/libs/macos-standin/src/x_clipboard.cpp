/*
 * Reads and owns the X clipboard through a window on a connection of its own. Public calls become
 * tasks in a queue; the connection's thread runs them while the caller waits on a future. That
 * thread also handles X events, so it can answer other programs' requests for the text it owns. A
 * wait within a task keeps handling unrelated events, so requests are served then too. Once
 * another program is seen to own the clipboard, the stored text is dropped.
 */
#include "macos-standin/x_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vk::macos_standin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoText = "The clipboard contents were not available in the requested format";

// The displays of our connections. Xlib's default reaction to an error (a requestor window that
// went away, say) ends the process; errors on our connections are ignored instead, and those of
// other connections (GDK's) go to the handler that was there before.
std::mutex displays_mutex;
std::vector<Display*> our_displays;
XErrorHandler previous_handler = nullptr;

int ignore_our_errors(Display* display, XErrorEvent* error) {
  {
    // The lock ends before the error is passed on, so the previous handler runs without it.
    std::lock_guard lock(displays_mutex);
    if (std::find(our_displays.begin(), our_displays.end(), display) != our_displays.end()) return 0;
  }
  return previous_handler ? previous_handler(display, error) : 0;
}

void register_display(Display* display) {
  std::lock_guard lock(displays_mutex);
  static std::once_flag installed;
  // The handler applies to the whole process and stays installed. Installing it a second time
  // would return ignore_our_errors as the previous handler, which would then call itself without
  // end.
  std::call_once(installed, [] { previous_handler = ::XSetErrorHandler(ignore_our_errors); });
  our_displays.push_back(display);
}

void unregister_display(Display* display) {
  std::lock_guard lock(displays_mutex);
  std::erase(our_displays, display);
}

}  // namespace

// Everything that touches the X connection runs on its thread; other threads hand it work.
class XClipboard::Connection {
 public:
  static std::expected<std::unique_ptr<Connection>, std::string> open(const std::string& name,
                                                                      std::chrono::milliseconds time_limit) {
    // A null name makes Xlib use the DISPLAY variable, which is why the error message looks there
    // too.
    Display* display = ::XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) {
      const char* shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
      return std::unexpected("cannot open X display " + std::string(shown ? shown : "(none)"));
    }
    int event_base = 0, error_base = 0;
    if (!::XFixesQueryExtension(display, &event_base, &error_base)) {
      ::XCloseDisplay(display);
      return std::unexpected(std::string("the X server has no XFixes extension"));
    }
    // Must come before the constructor, whose requests can already cause errors.
    register_display(display);
    return std::unique_ptr<Connection>(new Connection(display, event_base, time_limit));
  }

  // The flag is set before the wake, so the thread finds it when poll returns. The join comes
  // before the X calls because only one thread may use the display at a time. The display is
  // unregistered after it is closed, so errors that arrive during the close are still ignored.
  ~Connection() {
    stopping_ = true;
    wake();
    thread_.join();
    ::XDestroyWindow(display_, window_);
    ::XCloseDisplay(display_);
    unregister_display(display_);
    ::close(wake_fd_);
  }

  // Runs `work` on the connection's thread and waits for its result, at most the time limit.
  template <class T>
  std::expected<T, std::string> call(std::function<std::expected<T, std::string>()> work) {
    // std::function needs a copyable target and a packaged_task can only be moved, so it is
    // shared. The closure in the queue also keeps it alive if the caller stops waiting.
    auto task = std::make_shared<std::packaged_task<std::expected<T, std::string>()>>(std::move(work));
    auto result = task->get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back([task] { (*task)(); });
    }
    wake();
    // The work itself is bounded by the time limit; the margin covers the hand-over.
    if (result.wait_for(time_limit_ * 2) != std::future_status::ready) {
      // The task is not withdrawn from the queue and may still run after this return.
      return std::unexpected(std::string("the X clipboard did not answer in time"));
    }
    return result.get();
  }

  std::expected<std::string, std::string> get_text() {
    // The notice that another program took the clipboard may still be on its way.
    if (owned_ && ::XGetSelectionOwner(display_, clipboard_) != window_) drop_ownership();
    // Our own text comes straight from memory, with no round trip through the server. Owning the
    // clipboard without content is the cleared state and reads as no text.
    if (owned_) {
      if (!content_) return std::unexpected(std::string(kNoText));
      return *content_;
    }
    ::XDeleteProperty(display_, window_, property_);
    ::XConvertSelection(display_, clipboard_, utf8_, property_, window_, CurrentTime);
    ::XFlush(display_);
    // The owner writes its answer to property_ on our window and then sends this notice. The
    // property was deleted before the request, so data left from an earlier transfer cannot pass
    // for the answer.
    auto notice = wait_for([&](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == window_ && e.xselection.selection == clipboard_;
    });
    if (!notice) return std::unexpected(std::string("no answer from the clipboard's owner"));
    // None means that the owner refused the conversion, or that the clipboard has no owner.
    if (notice->xselection.property == None) return std::unexpected(std::string(kNoText));
    auto [type, data] = take_property();
    // INCR announces that the text will follow in chunks. Taking the property has deleted it,
    // which is the owner's signal to send the first one.
    if (type == incr_) return read_incremental();
    if (type != utf8_ && type != XA_STRING) return std::unexpected(std::string(kNoText));
    return data;
  }

  std::expected<void, std::string> own(std::optional<std::string> content) {
    // A real time stamp is needed instead of CurrentTime: answer compares requests against it and
    // hands it out for TIMESTAMP.
    const auto time = server_time();
    if (!time) return std::unexpected(std::string("no time stamp from the X server"));
    ::XSetSelectionOwner(display_, clipboard_, window_, *time);
    // XSetSelectionOwner reports no result, and the server ignores a request older than the last
    // ownership change, so the owner is read back.
    if (::XGetSelectionOwner(display_, clipboard_) != window_) {
      return std::unexpected(std::string("could not take the clipboard"));
    }
    // Changed only once ownership is confirmed, so a failed attempt leaves the earlier state as it
    // was.
    owned_ = true;
    owned_since_ = *time;
    content_ = std::move(content);
    return {};
  }

 private:
  Connection(Display* display, int event_base, std::chrono::milliseconds time_limit)
      : display_(display), fixes_event_base_(event_base), time_limit_(time_limit) {
    const auto atom = [&](const char* name) { return ::XInternAtom(display_, name, False); };
    clipboard_ = atom("CLIPBOARD");
    utf8_ = atom("UTF8_STRING");
    targets_ = atom("TARGETS");
    timestamp_ = atom("TIMESTAMP");
    text_ = atom("TEXT");
    text_plain_ = atom("text/plain;charset=utf-8");
    incr_ = atom("INCR");
    property_ = atom("VK_CLIPBOARD");
    // The window is never mapped. It is there to own the selection, to receive converted text and
    // to carry properties, whose change events server_time and read_incremental rely on.
    window_ = ::XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    ::XSelectInput(display_, window_, PropertyChangeMask);
    ::XFixesSelectSelectionInput(display_, window_, clipboard_, XFixesSetSelectionOwnerNotifyMask);
    ::XFlush(display_);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, because serve uses the atoms, the window and wake_fd_. From here on the
    // display belongs to that thread until the destructor has joined it.
    thread_ = std::thread([this] { serve(); });
  }

  void wake() {
    // An eventfd takes writes of eight bytes and adds them up, so several wakes before the next
    // read become one.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  }

  void serve() {
    while (!stopping_) {
      // Events must be drained before poll: Xlib may already have read them from the socket into
      // its own queue, where poll cannot see them.
      while (::XPending(display_)) {
        XEvent event;
        ::XNextEvent(display_, &event);
        handle(event);
      }
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(mutex_);
        // Swapping empties the queue in one step, so tasks run without the lock and callers can go
        // on queueing.
        work.swap(queue_);
      }
      for (auto& item : work) item();
      // A task can leave events in Xlib's queue, so the loop checks for them again instead of
      // going to sleep in poll.
      if (!work.empty()) continue;
      ::XFlush(display_);
      pollfd fds[] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN)) {
        // Reading sets the counter back to zero; otherwise each later poll would return at once.
        std::uint64_t count;
        [[maybe_unused]] auto read = ::read(wake_fd_, &count, sizeof count);
      }
    }
  }

  // Waits for the first event that `wanted` accepts, serving every other event meanwhile.
  std::optional<XEvent> wait_for(const std::function<bool(const XEvent&)>& wanted) {
    // Fixed at the start, so a stream of unrelated events cannot extend the wait.
    const auto deadline = Clock::now() + time_limit_;
    for (;;) {
      while (::XPending(display_)) {
        XEvent event;
        ::XNextEvent(display_, &event);
        if (wanted(event)) return event;
        handle(event);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Checked after the drain, so an event that has already arrived is accepted even when no
      // time is left.
      if (left <= 0) return std::nullopt;
      ::XFlush(display_);
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left));
    }
  }

  // A server time stamp, from a property change of our own window.
  std::optional<Time> server_time() {
    ::XChangeProperty(display_, window_, timestamp_, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    ::XFlush(display_);
    // Appending zero items leaves the property's value alone, yet the server still reports a
    // change, and that event carries its current time.
    auto event = wait_for([&](const XEvent& e) {
      return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == timestamp_;
    });
    if (!event) return std::nullopt;
    return event->xproperty.time;
  }

  // Reads the whole property and deletes it in the same request. During an incremental transfer
  // the deletion asks the owner for the next chunk, so each chunk must be taken exactly once.
  std::pair<Atom, std::string> take_property() {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    ::XGetWindowProperty(display_, window_, property_, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &items,
                         &left, &data);
    std::string bytes;
    if (data) {
      // The size is counted in items of format bits: 5 items of format 8 make 5 bytes.
      bytes.assign(reinterpret_cast<const char*>(data), items * static_cast<unsigned long>(format / 8));
      ::XFree(data);
    }
    return {type, std::move(bytes)};
  }

  // A large text comes in chunks, each announced by a new value of the property.
  std::expected<std::string, std::string> read_incremental() {
    std::string text;
    for (;;) {
      // Only new values count, since the deletions made by take_property raise events for the same
      // property.
      auto event = wait_for([&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == property_ &&
               e.xproperty.state == PropertyNewValue;
      });
      if (!event) return std::unexpected(std::string("no answer from the clipboard's owner"));
      auto [type, chunk] = take_property();
      // An empty chunk marks the end of the transfer.
      if (chunk.empty()) return text;
      text += chunk;
    }
  }

  void handle(const XEvent& event) {
    if (event.type == SelectionRequest) {
      answer(event.xselectionrequest);
    } else if (event.type == SelectionClear && event.xselectionclear.selection == clipboard_) {
      drop_ownership();
    } else if (event.type == fixes_event_base_ + XFixesSelectionNotify) {
      const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      // Taking the clipboard ourselves raises this notice too. Without the owner check, text that
      // was just set would be dropped again.
      if (notice.selection == clipboard_ && notice.owner != window_) drop_ownership();
    }
  }

  void drop_ownership() {
    owned_ = false;
    content_.reset();
  }

  // Answers another program's request for the clipboard's contents.
  void answer(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = request.display;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    // Old clients leave the property out and mean the target.
    const Atom property = request.property == None ? request.target : request.property;
    // None tells the requestor that it was refused. It stays so unless a branch below stores data,
    // and the reply is sent either way, so the requestor is not left waiting.
    reply.xselection.property = None;
    // A request from before we became owner is not ours to answer. With owned_since_ at 5000, a
    // request stamped 4900 is refused, while 5000 or CurrentTime is answered.
    const bool ours = owned_ && request.selection == clipboard_ &&
                      (request.time == CurrentTime || request.time >= owned_since_);
    if (ours) {
      const bool textual = request.target == utf8_ || request.target == XA_STRING || request.target == text_ ||
                           request.target == text_plain_;
      if (request.target == targets_) {
        std::vector<Atom> targets{targets_, timestamp_};
        // A cleared clipboard offers only TARGETS and TIMESTAMP, so programs that ask first learn
        // that there is no text.
        if (content_) targets.insert(targets.end(), {utf8_, XA_STRING, text_, text_plain_});
        ::XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(targets.data()), static_cast<int>(targets.size()));
        reply.xselection.property = property;
      } else if (request.target == timestamp_) {
        // Xlib expects format 32 data as an array of long, even where long has 64 bits.
        const long stamp = static_cast<long>(owned_since_);
        ::XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&stamp), 1);
        reply.xselection.property = property;
      } else if (textual && content_ && content_->size() <= max_transfer()) {
        // The bytes are the same for each textual target; only a STRING request is labelled
        // STRING, the others UTF8_STRING.
        const Atom type = request.target == XA_STRING ? XA_STRING : utf8_;
        ::XChangeProperty(display_, request.requestor, property, type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(content_->data()), static_cast<int>(content_->size()));
        reply.xselection.property = property;
      }
    }
    ::XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    ::XFlush(display_);
  }

  // The largest text sent in one piece; larger ones are refused rather than sent incrementally.
  std::size_t max_transfer() const {
    // The extended size is 0 when the server does not support larger requests, and then the basic
    // limit applies.
    const long words = ::XExtendedMaxRequestSize(display_) > 0 ? ::XExtendedMaxRequestSize(display_)
                                                               : ::XMaxRequestSize(display_);
    // Request sizes are counted in words of 4 bytes and include the request's header, so some room
    // is kept: 65535 words give 262140 - 100 = 262040 bytes of text.
    return static_cast<std::size_t>(words) * 4 - 100;
  }

  Display* display_;
  int fixes_event_base_;
  std::chrono::milliseconds time_limit_;
  Window window_ = None;
  Atom clipboard_, utf8_, targets_, timestamp_, text_, text_plain_, incr_, property_;
  // The ownership flag, its time stamp and the content are used only on the connection's thread
  // and need no lock; mutex_ guards just queue_.
  bool owned_ = false;
  Time owned_since_ = CurrentTime;
  std::optional<std::string> content_;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
};

XClipboard::XClipboard(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
// Defaulted here, where Connection is a complete type, as the unique_ptr needs in order to delete
// it.
XClipboard::~XClipboard() = default;

std::expected<std::shared_ptr<XClipboard>, std::string> XClipboard::connect(const std::string& display,
                                                                            std::chrono::milliseconds time_limit) {
  auto connection = Connection::open(display, time_limit);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return std::shared_ptr<XClipboard>(new XClipboard(std::move(*connection)));
}

std::expected<std::string, std::string> XClipboard::get_text() {
  return connection_->call<std::string>([this] { return connection_->get_text(); });
}

std::expected<void, std::string> XClipboard::set_text(std::string_view text) {
  // The closure keeps its own copy of the text, since the task can run after the caller has timed
  // out and the view is no longer valid.
  return connection_->call<void>(
      [this, content = std::string(text)]() mutable { return connection_->own(std::move(content)); });
}

std::expected<void, std::string> XClipboard::clear() {
  // X keeps no clipboard contents of its own to erase, so clearing means becoming the owner and
  // offering no text.
  return connection_->call<void>([this] { return connection_->own(std::nullopt); });
}

}  // namespace vk::macos_standin
