// Threads, mutexes and conditions over POSIX.
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

#include "interface/qv_thread.h"

int32_t qv_create_task(QV_TASK_ENTRY entry, uint32_t stack_size, void *arg, QV_TASK_ID *task) {
  if (entry == nullptr) return QV_ERR_INVALID_ARGUMENT;
  size_t stack = stack_size == 0 ? QV_DEFAULT_STACK_SIZE : stack_size;
  if (stack < static_cast<size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;
  pthread_attr_t attr;
  int32_t r = pthread_attr_init(&attr);
  if (r != 0) return r;
  // The pthread calls return their error code rather than setting errno, so r carries it through.
  // The thread is created only if the size was accepted, and the attributes are destroyed either
  // way.
  r = pthread_attr_setstacksize(&attr, stack);
  pthread_t thread;
  if (r == 0) r = pthread_create(&thread, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  if (r != 0) return r;
  // The new thread may already be running before this store, so it should use qv_get_self_taskid
  // rather than read *task.
  if (task != nullptr) *task = thread;
  return QV_SUCCESS;
}

int32_t qv_finish_task(QV_TASK_ID task) {
  // The entry function's return value is discarded. Join a thread once, and not after it has
  // detached itself.
  return pthread_join(task, nullptr);
}

int32_t qv_pthread_detach(void) {
  return pthread_detach(pthread_self());
}

int32_t qv_ignore_signal(void) {
  struct sigaction sa = {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  // sigaction reports through errno, unlike the pthread calls here.
  return sigaction(SIGPIPE, &sa, nullptr) == 0 ? QV_SUCCESS : errno;
}

QV_TASK_ID qv_get_self_taskid(void) {
  return pthread_self();
}

int32_t qv_init_task_lock(QV_TASK_LOCK *lock) {
  return pthread_mutex_init(lock, nullptr);
}
int32_t qv_uninit_task_lock(QV_TASK_LOCK *lock) {
  return pthread_mutex_destroy(lock);
}
int32_t qv_task_lock(QV_TASK_LOCK *lock) {
  return pthread_mutex_lock(lock);
}
int32_t qv_task_unlock(QV_TASK_LOCK *lock) {
  return pthread_mutex_unlock(lock);
}
int32_t qv_init_task_cond(QV_TASK_COND *cond) {
  return pthread_cond_init(cond, nullptr);
}
int32_t qv_uninit_task_cond(QV_TASK_COND *cond) {
  return pthread_cond_destroy(cond);
}
int32_t qv_task_cond_wait(QV_TASK_COND *cond, QV_TASK_LOCK *lock) {
  // Can wake without a signal, so callers must test their condition again in a loop.
  return pthread_cond_wait(cond, lock);
}
int32_t qv_task_cond_signal(QV_TASK_COND *cond) {
  return pthread_cond_signal(cond);
}

int32_t qv_sleep(uint32_t ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep stores the time left in ts, so an interrupted sleep resumes with the remainder
  // instead of starting over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return QV_SUCCESS;
}
