#include "platform/async/offload.hpp"

#include <malloc.h>

#include <boost/asio/thread_pool.hpp>

namespace qel {

asio::any_io_executor offload_executor() {
    // Never destroyed: a detached work item may still be finishing while the process exits.
    static auto* pool = new asio::thread_pool(2);
    return pool->get_executor();
}

void release_free_memory() { ::malloc_trim(0); }

}  // namespace qel
