#include "updates/http.h"

#include "base/messages.h"
#include "updates/network_libraries.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string_view>

namespace tovrix::updates {

namespace {


// Unread bytes a transfer holds before it pauses until the reader catches up.
constexpr size_t kMostBuffered = size_t(64) << 10;
// The longest a transfer waits for the network before looking again; a
// context that ends wakes it at once.
constexpr int kPollMilliseconds = 1000;

#ifndef TOVRIX_TEST_TRUST
#define TOVRIX_TEST_TRUST 0
#endif

// The process's one client: libcurl loaded and set up once, and the share
// through which every transfer uses the same name-lookup cache and TLS
// sessions. Connections are not shared: libcurl does not allow that across
// threads. Fails, every time, with the message that libcurl is missing.
class Client {
 public:
  static tovrix::Result<Client*> get() {
    static const tovrix::Result<Client*> client = make();
    return client;
  }
  const CurlApi& curl() const { return curl_; }
  CURLSH* share() const { return share_; }

  std::string authority() {
    std::lock_guard lock(mu_);
    return authority_;
  }
  void setAuthority(std::string path) {
    std::lock_guard lock(mu_);
    authority_ = std::move(path);
  }

 private:
  static tovrix::Result<Client*> make() {
    TRY_ASSIGN(const CurlApi* curl, curlApi());
    return new Client(*curl);  // lives as long as the process
  }

  explicit Client(const CurlApi& curl) : curl_(curl) {
    curl_.global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_.share_init();
    if (!share_) return;
    curl_.share_setopt(share_, CURLSHOPT_LOCKFUNC, &Client::lock);
    curl_.share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Client::unlock);
    curl_.share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Client*>(self)->locks_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Client*>(self)->locks_[data].unlock();
  }

  const CurlApi& curl_;
  CURLSH* share_ = nullptr;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
  std::mutex mu_;
  std::string authority_;  // a test's certificate authority; empty: the system's store
};

// Wakes a transfer's wait when its context ends. Shared with the context's
// end action, which may run on another thread while the transfer goes away.
struct Waker {
  explicit Waker(const CurlApi& api) : curl(api) {}

  const CurlApi& curl;
  std::mutex mu;
  CURLM* multi = nullptr;

  void wake() {
    std::lock_guard lock(mu);
    if (multi) curl.multi_wakeup(multi);
  }
  void detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

// One GET, run on the reader's thread: each read drives the transfer until
// bytes are there. The transfer pauses when the reader falls behind, so at
// most about kMostBuffered bytes wait in memory.
class Transfer final : public Body {
 public:
  static tovrix::Result<std::unique_ptr<Transfer>> start(const Context& ctx, const std::string& address);
  ~Transfer() override;

  // Runs until the final answer's status line and headers have arrived.
  Status awaitAnswer() {
    return pumpUntil([this] { return answered_; });
  }
  long status() const { return status_; }
  tovrix::Result<size_t> read(void* buf, size_t len) override;

 private:
  Transfer(const Context& ctx, Client& client) : ctx_(ctx), client_(client), curl_(client.curl()) {}
  bool setUp(const std::string& address);
  Status pumpUntil(const std::function<bool()>& enough);
  Status step(const std::function<bool()>& enough);
  void collect();
  Error transferError() const;
  size_t unread() const { return buffer_.size() - offset_; }

  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  Context ctx_;
  Client& client_;
  const CurlApi& curl_;
  CURLU* url_ = nullptr;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool attached_ = false;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>(curl_);
  EndHook hook_;

  std::string buffer_;  // received, not yet read from offset_ on
  size_t offset_ = 0;
  bool paused_ = false;
  bool answered_ = false;
  long status_ = 0;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  char error_[CURL_ERROR_SIZE] = {};
};

bool Transfer::setUp(const std::string& address) {
  url_ = curl_.url();
  multi_ = curl_.multi_init();
  easy_ = curl_.easy_init();
  headers_ = curl_.slist_append(nullptr, "Cache-Control: no-cache");
  if (!client_.share() || !url_ || !multi_ || !easy_ || !headers_) return false;
  if (curl_.url_set(url_, CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (curl_.url_get(url_, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  bool web = std::strcmp(scheme, "https") == 0 || std::strcmp(scheme, "http") == 0;
  curl_.free(scheme);
  if (!web) return false;

  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_.easy_setopt(easy_, option, value) == CURLE_OK;
  };
  set(CURLOPT_CURLU, url_);
  set(CURLOPT_SHARE, client_.share());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTPHEADER, headers_);
  set(CURLOPT_NOSIGNAL, 1L);
  // libcurl's own five-minute limit on connecting is lifted: the caller's
  // context is the only time limit.
  set(CURLOPT_CONNECTTIMEOUT_MS, std::numeric_limits<long>::max());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_ERRORBUFFER, error_);
  set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
  set(CURLOPT_XFERINFODATA, this);
#if TOVRIX_TEST_TRUST
  std::string authority = client_.authority();
  if (!authority.empty()) {
    set(CURLOPT_CAINFO, authority.c_str());  // libcurl keeps its own copy
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
#endif
  if (!ok || curl_.multi_add_handle(multi_, easy_) != CURLM_OK) return false;
  attached_ = true;
  return true;
}

tovrix::Result<std::unique_ptr<Transfer>> Transfer::start(const Context& ctx, const std::string& address) {
  TRY_ASSIGN(Client* client, Client::get());
  auto transfer = std::unique_ptr<Transfer>(new Transfer(ctx, *client));
  if (!transfer->setUp(address)) return Error::user(msg::kBadRequest);
  transfer->waker_->multi = transfer->multi_;
  std::weak_ptr<Waker> waker = transfer->waker_;
  transfer->hook_ = ctx.onEnd([waker] {
    if (auto w = waker.lock()) w->wake();
  });
  return transfer;
}

Transfer::~Transfer() {
  hook_.reset();
  waker_->detach();
  if (attached_) curl_.multi_remove_handle(multi_, easy_);
  if (easy_) curl_.easy_cleanup(easy_);
  if (multi_) curl_.multi_cleanup(multi_);
  curl_.slist_free_all(headers_);
  curl_.url_cleanup(url_);
}

tovrix::Result<size_t> Transfer::read(void* buf, size_t len) {
  if (ctx_.done()) return ctx_.error();
  if (len == 0) return size_t(0);
  while (unread() == 0) {
    if (finished_) {
      if (result_ != CURLE_OK) return transferError();
      return size_t(0);
    }
    if (paused_) {
      // Resuming may hand over held-back bytes at once.
      paused_ = false;
      curl_.easy_pause(easy_, CURLPAUSE_CONT);
      if (unread() > 0) break;
    }
    TRY(pumpUntil([this] { return unread() > 0; }));
  }
  size_t n = std::min(len, unread());
  std::memcpy(buf, buffer_.data() + offset_, n);
  offset_ += n;
  return n;
}

Status Transfer::pumpUntil(const std::function<bool()>& enough) {
  while (!enough() && !finished_ && !paused_) TRY(step(enough));
  return Status();
}

// One round: let libcurl move what it can, then, unless that was `enough`,
// wait for the network. (Returning early on anything but what the caller
// waits for would turn the wait for a slow body into a busy loop.)
Status Transfer::step(const std::function<bool()>& enough) {
  if (ctx_.done()) return ctx_.error();
  int running = 0;
  CURLMcode code = curl_.multi_perform(multi_, &running);
  if (code != CURLM_OK) return Error::system(curl_.multi_strerror(code));
  collect();
  if (finished_ || paused_ || enough()) return Status();
  code = curl_.multi_poll(multi_, nullptr, 0, kPollMilliseconds, nullptr);
  if (code != CURLM_OK) return Error::system(curl_.multi_strerror(code));
  return Status();
}

void Transfer::collect() {
  int left = 0;
  while (CURLMsg* msg = curl_.multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy_) continue;
    finished_ = true;
    result_ = msg->data.result;
  }
}

Error Transfer::transferError() const {
  if (ctx_.done()) return ctx_.error();
  std::string text = error_[0] ? error_ : curl_.easy_strerror(result_);
  return Error::system(text);
}

size_t Transfer::onBody(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t n = size * count;
  if (t->unread() >= kMostBuffered) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->offset_ > 0) {
    t->buffer_.erase(0, t->offset_);
    t->offset_ = 0;
  }
  t->buffer_.append(data, n);
  return n;
}

size_t Transfer::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    // The end of one header block: interim answers (1xx) are followed by the real one.
    long code = 0;
    t->curl_.easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      t->answered_ = true;
      t->status_ = code;
    }
  }
  return n;
}

int Transfer::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(self)->ctx_.done() ? 1 : 0;  // non-zero aborts the transfer
}

std::string statusMessage(long status) {
  char text[256];
  std::snprintf(text, sizeof text, msg::kBadStatus, int(status));
  return text;
}

}  // namespace

Error requestFailure(const Context& ctx, const Error& otherwise) {
  if (ctx.done() && ctx.error().is(ErrorKind::kDeadline)) return Error::user(msg::kNetworkTimedOut);
  return otherwise;
}

tovrix::Result<std::unique_ptr<Body>> fetch(const Context& ctx, const std::string& address) {
  TRY_ASSIGN(std::unique_ptr<Transfer> transfer, Transfer::start(ctx, address));
  if (!transfer->awaitAnswer().ok() || !transfer->status()) {
    return requestFailure(ctx, Error::user(msg::kNoAnswer));
  }
  if (transfer->status() != 200) return Error::user(statusMessage(transfer->status()));
  return std::unique_ptr<Body>(std::move(transfer));
}

Status trustAuthorityForTests(const std::string& path) {
#if TOVRIX_TEST_TRUST
  TRY_ASSIGN(Client* client, Client::get());
  client->setAuthority(path);
  return Status();
#else
  (void)path;
  return Error::system("a release build trusts only the system's certificate store");
#endif
}

}  // namespace tovrix::updates
