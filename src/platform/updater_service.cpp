/*
 * Connects the page's "updater" service to one UpdaterWorker, resolving or rejecting each reply
 * with the outcome.
 */
#include "platform/updater_service.hpp"

#include <memory>
#include <utility>

namespace orvalstream::platform {

void register_updater_service(DesktopApp& app, UpdaterSettings settings, SemanticVersion running,
                              UpdaterOptions options) {
  // Shared because UpdaterWorker cannot be copied; the handler's copy of the pointer keeps the
  // worker and its thread alive.
  auto worker = std::make_shared<UpdaterWorker>(Updater(std::move(settings), std::move(running), std::move(options)));
  app.register_service("updater", [worker](std::string_view operation, std::string, PageReply reply) {
    worker->submit(operation, [reply](vezadivo::Result<std::string> result) {
      if (result) {
        reply.resolve(std::move(*result));
      } else {
        reply.reject(result.error().chain_text());
      }
    });
  });
}

}  // namespace orvalstream::platform
