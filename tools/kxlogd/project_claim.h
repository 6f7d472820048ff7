// One daemon a project on a machine: the daemon holds an exclusive lock
// beside the project for as long as it runs, and listens on an owner-only
// Unix socket there, through which kxlog reaches it instead of hosting a
// server of its own (the two would otherwise race for the current logbook
// and the seal chain).
#pragma once

// Boost 1.74 uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>

#include <memory>
#include <string>

namespace kxlogd {

class ProjectClaim {
 public:
  // Takes the lock "<socketPath>.lock"; null with *error while another
  // daemon holds it.
  static std::unique_ptr<ProjectClaim> Take(const std::string& socketPath, std::string* error);
  // Removes the socket this daemon made and gives the lock up.
  ~ProjectClaim();
  ProjectClaim(const ProjectClaim&) = delete;
  ProjectClaim& operator=(const ProjectClaim&) = delete;

  // Listens on the socket, mode 0600; a socket file that a daemon that died
  // left behind is replaced. "" or what failed.
  std::string Listen(boost::asio::local::stream_protocol::acceptor* acceptor);

  const std::string& socketPath() const { return socketPath_; }

 private:
  ProjectClaim(std::string socketPath, int lockFd) : socketPath_(std::move(socketPath)), lockFd_(lockFd) {}

  std::string socketPath_;
  int lockFd_;
  bool listening_ = false;
};

// Whether the peer of a connected Unix socket runs under this process's
// user; *user is that account's name (its number where it has none).
bool PeerIsOwner(int fd, std::string* user);

}  // namespace kxlogd
