#include "project_claim.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kxlogd {

namespace local = boost::asio::local;

std::unique_ptr<ProjectClaim> ProjectClaim::Take(const std::string& socketPath, std::string* error) {
  const std::string lockPath = socketPath + ".lock";
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot open " + lockPath + ": " + std::strerror(errno);
    return nullptr;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    *error = e == EWOULDBLOCK ? "another kxlogd serves this project (it holds " + lockPath + ")"
                              : "cannot lock " + lockPath + ": " + std::strerror(e);
    return nullptr;
  }
  return std::unique_ptr<ProjectClaim>(new ProjectClaim(socketPath, fd));
}

ProjectClaim::~ProjectClaim() {
  // The lock is still held, so the socket file is this daemon's own. The
  // lock file stays: removing it would let two daemons lock different files.
  if (listening_) ::unlink(socketPath_.c_str());
  ::close(lockFd_);
}

std::string ProjectClaim::Listen(local::stream_protocol::acceptor* acceptor) {
  if (socketPath_.size() >= sizeof(sockaddr_un::sun_path)) {
    return "the socket path " + socketPath_ + " is longer than " +
           std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes";
  }
  struct stat st{};
  if (::lstat(socketPath_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return socketPath_ + " exists and is no socket";
    // Left by a daemon that died: whoever holds the lock owns the name.
    if (::unlink(socketPath_.c_str()) != 0) return "cannot remove the old " + socketPath_ + ": " + std::strerror(errno);
  }
  boost::system::error_code ec;
  const local::stream_protocol::endpoint endpoint(socketPath_);
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return ec.message();
  // Created owner-only, not made so afterwards: no one else may connect in
  // between. No other thread runs yet to see the changed mask.
  const mode_t old = ::umask(0177);
  acceptor->bind(endpoint, ec);
  ::umask(old);
  if (ec) return "cannot bind " + socketPath_ + ": " + ec.message();
  listening_ = true;
  acceptor->listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return "cannot listen on " + socketPath_ + ": " + ec.message();
  return "";
}

bool PeerIsOwner(int fd, std::string* user) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) return false;
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(cred.uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      *found->pw_name != '\0') {
    *user = found->pw_name;
  } else {
    *user = std::to_string(cred.uid);
  }
  return true;
}

}  // namespace kxlogd
