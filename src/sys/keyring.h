// The password book: passwords the user chose to keep, tried for archives
// that need one when none was typed. The book lives only in the system's
// Secret Service (GNOME Keyring, KWallet's secret service) through
// libsecret; the Linux version is keyring_linux.cc.
//
// The whole book is one item of the default collection, labelled
// "Tovrix 密码本", whose secret is the list, one password per line, most
// recently successful first. One item rather than one per password: the
// order is part of the secret instead of plain-text attributes (the
// Secret Service encrypts secrets, never attributes), a reorder or an
// addition is one atomic replacement, and a locked keyring asks once.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace tovrix {

// Overwrites a secret's bytes, in a way the compiler keeps, and empties it.
void wipe(std::string& secret);

// Passwords held in memory, overwritten when the list goes away. Move-only,
// so that no copy outlives its wiping.
class SecretList {
 public:
  SecretList() = default;
  explicit SecretList(std::vector<std::string> items) : items_(std::move(items)) {}
  SecretList(SecretList&&) noexcept = default;
  SecretList& operator=(SecretList&& other) noexcept;
  SecretList(const SecretList&) = delete;
  SecretList& operator=(const SecretList&) = delete;
  ~SecretList();

  std::vector<std::string>& items() { return items_; }
  const std::vector<std::string>& items() const { return items_; }

 private:
  void clear();
  std::vector<std::string> items_;
};

// A book of passwords, most recently successful first. Implementations are
// safe to call from several threads at once.
class PasswordBook {
 public:
  virtual ~PasswordBook() = default;
  virtual Result<SecretList> list() = 0;
  // Puts the password first; one already in the book moves there. Refuses
  // an empty password and one with a line break.
  virtual Status add(const std::string& password) = 0;
  // Takes the password out; one not in the book changes nothing.
  virtual Status remove(const std::string& password) = 0;
  // The password just opened an archive: it moves to the front. One not
  // in the book (deleted meanwhile) changes nothing.
  virtual Status markUsed(const std::string& password) = 0;
};

// The book in the Secret Service of the session bus. Every call fails with
// "系统密钥环不可用，无法保存密码" when no Secret Service answers (no
// session bus, no service on it, or a keyring the user left locked).
class Keyring : public PasswordBook {
 public:
  Result<SecretList> list() override;
  Status add(const std::string& password) override;
  Status remove(const std::string& password) override;
  Status markUsed(const std::string& password) override;

  // The item's label in the keyring.
  static constexpr const char* kLabel = "Tovrix 密码本";

 private:
  enum class Change { kFront, kRemove, kFrontIfPresent };
  Status change(const std::string& password, Change how);
  std::mutex mu_;  // one read-modify-write of the item at a time in this process
};

}  // namespace tovrix
