/*
 * Builds the application context on a separate pthread whose stack size is set explicitly, and
 * hands the result back to the main thread. A job record on the caller's stack carries the build
 * function in and either the result or the caught exception out. Joining before the record is read
 * orders those writes.
 */
#include "app/context_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "sync/fatal_stop.hpp"

namespace velkor {

namespace {

constexpr const char* CONTEXT_THREAD_NAME = "app-context";  // at most 15 bytes on Linux

struct ContextThreadJob {
  std::function<context::AppContext()> build;
  std::optional<context::AppContext> result;
  std::exception_ptr failure;
};

void* context_thread_main(void* raw_job) {
  auto* job = static_cast<ContextThreadJob*>(raw_job);
  try {
    job->result = job->build();
  } catch (...) {
    // Every exception is kept for the main thread, which inspects it after the join.
    job->failure = std::current_exception();
  }
  return nullptr;
}

}  // namespace

context::AppContext build_on_context_thread(std::function<context::AppContext()> build) {
  ContextThreadJob job{std::move(build), std::nullopt, nullptr};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK_SIZE);
  pthread_t thread;
  int started = pthread_create(&thread, &attributes, context_thread_main, &job);
  pthread_attr_destroy(&attributes);
  if (started != 0)
    sync::exit_fatally(sync::FatalStop(std::string("unable to create thread with 8MiB stack: ") +
                                       std::strerror(started)));
  // The name is set with no check of its result; "app-context" fits the Linux limit.
  pthread_setname_np(thread, CONTEXT_THREAD_NAME);
  pthread_join(thread, nullptr);
  // Ending with no result and no failure also ends the process. A std::exception's message is
  // reported first; any other exception ends the process without a report.
  if (job.failure || !job.result) {
    try {
      if (job.failure) std::rethrow_exception(job.failure);
    } catch (const std::exception& stop) {
      sync::report_fatal_stop(stop);
    } catch (...) {
    }
    sync::exit_fatally(
        sync::FatalStop("the generated application context failed during its creation"));
  }
  return std::move(*job.result);
}

context::AppContext run_context_thread(assets::EmbeddedAssetTable assets) {
  return context::create_app_context(std::move(assets));
}

}  // namespace velkor
