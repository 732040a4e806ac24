/*
 * Builds the application context with the asset table compiled into this program.
 */
#include "assets/embedded_asset_table.hpp"
#include "context/app_context.hpp"

namespace velkor::context {

AppContext create_app_context() {
  return create_app_context(assets::embedded_asset_table());
}

}  // namespace velkor::context
