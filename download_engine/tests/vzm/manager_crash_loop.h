// Crash safety of the download manager as a whole: a child process runs the manager over a
// system folder and downloads a file from nginx through the vzm_ calls; the parent kills it with
// SIGKILL at a random moment, starts the next child on the same folders, and so on. Afterwards
// the caller starts the manager itself and checks what it finds. Shared by the task-list tests
// (a few rounds) and the manager benchmark (more).
#pragma once
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "manager_fixture.h"

namespace vzmtest {

// The child: starts the manager, creates the task when asked (first round), writes 'R' and the
// task id once the list has loaded, then 'p' whenever the running status shows more bytes.
// Never returns; exits 0 when the task finished.
[[noreturn]] inline void crash_child(const Manager &m, const std::string &url, bool create,
                                     uint32_t id, int fd) {
  if (vzm_init(m.sys->path().c_str(), uint32_t(m.sys->path().size())) != 0) _exit(20);
  if (vzm_set_download_path(m.dl.path().c_str(), uint32_t(m.dl.path().size())) != 0) _exit(21);
  vzm_set_max_tasks(5);
  vzm_init_network(0);
  const std::string name = "film.bin";
  vzm_create_task_param p{};
  p._task_type = DT_TASK_TYPE_URL;
  p._url = url.c_str();
  p._url_len = uint32_t(url.size());
  p._file_name = name.c_str();
  p._file_name_len = uint32_t(name.size());
  for (int i = 0; i < 3000; ++i) {
    vzm_task_info info{};
    const int32_t ret = create ? vzm_create_task(&p, &id) : vzm_get_task_info(id, &info);
    if (ret == 0) break;
    if (ret != DT_ERR_BUSY) _exit(22);
    usleep(10000);
  }
  // A creation made while the store loads is carried out by a later tick: the kills start once
  // the task exists.
  for (int i = 0; i < 3000; ++i) {
    vzm_task_info info{};
    const int32_t ret = vzm_get_task_info(id, &info);
    if (ret == 0 || ret == DT_ERR_NAME) break;
    if (ret != DT_ERR_BUSY && ret != 102434) _exit(26);
    usleep(10000);
  }
  char hello[5] = {'R'};
  memcpy(hello + 1, &id, 4);
  if (write(fd, hello, 5) != 5) _exit(23);
  uint64_t seen = 0;
  for (int i = 0; i < 12000; ++i) {
    vzm_task_running_status s{};
    if (vzm_get_task_running_status(id, &s) == 0 && s._downloaded > seen) {
      seen = s._downloaded;
      char c = 'p';
      if (write(fd, &c, 1) != 1) _exit(24);
    }
    vzm_task_info info{};
    if (vzm_get_task_info(id, &info) == 0 && info._state == DT_TASK_STATE_FINISHED) {
      vzm_uninit();
      _exit(0);
    }
    usleep(5000);
  }
  _exit(25);
}

struct CrashResult {
  uint32_t id = 0;
  int kills = 0;
  bool finished = false;  // a child saw the task finish
  std::string error;
};

// Runs children until `rounds` were killed (or one finished). Each child is killed at a random
// moment within max_kill_ms of its 'R' (0: right away), so kills land during the store's load,
// the task's start, its downloading and its saves.
// Odd rounds (every round with after_progress) count the kill time from the child's first
// progress instead, so that those kills find the task running.
inline CrashResult crash_rounds(const Manager &m, const std::string &url, int rounds, uint32_t seed,
                                int max_kill_ms = 900, bool after_progress = false) {
  CrashResult r;
  std::mt19937 rng(seed);
  for (int round = 0; round < rounds && !r.finished; ++round) {
    int fds[2];
    if (pipe(fds) != 0) {
      r.error = "pipe";
      return r;
    }
    pid_t pid = fork();
    if (pid < 0) {
      r.error = "fork";
      return r;
    }
    if (pid == 0) {
      close(fds[0]);
      crash_child(m, url, round == 0, r.id, fds[1]);
    }
    close(fds[1]);
    const int kill_ms = round == 0 ? 300 + static_cast<int>(rng() % 600)
                                   : static_cast<int>(rng() % (max_kill_ms + 1));
    char hello[5];
    bool killed = false;
    pollfd pf{fds[0], POLLIN, 0};
    // The child's start may take long on a loaded machine: a deadline, not a step count.
    if (poll(&pf, 1, 60000) == 1 && read(fds[0], hello, 5) == 5 && hello[0] == 'R') {
      memcpy(&r.id, hello + 1, 4);
      auto deadline = Clock::now() + std::chrono::milliseconds(kill_ms);
      if (after_progress || round % 2 == 1) {
        char c = 0;
        if (poll(&pf, 1, 60000) == 1 && read(fds[0], &c, 1) == 1)
          deadline = Clock::now() + std::chrono::milliseconds(kill_ms);
      }
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          kill(pid, SIGKILL);
          killed = true;
          break;
        }
        char c;
        if (poll(&pf, 1, static_cast<int>(left)) == 1 && read(fds[0], &c, 1) != 1) break;
      }
    } else {
      kill(pid, SIGKILL);
      killed = true;
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && killed) {
      ++r.kills;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      r.finished = true;
    } else {
      r.error =
          "round " + std::to_string(round) + " child ended with status " + std::to_string(status);
      return r;
    }
  }
  return r;
}

}  // namespace vzmtest
