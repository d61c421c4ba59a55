// Pictures of a resource file decoded ahead of their first use, on a worker thread of the
// resource manager, while the window that loaded the file goes on building itself (and waits for
// its documents). A node whose picture is still on its way holds the pending decode; the first
// look at its object (get_resouece_data), a look at the totals or the node's destruction settles
// it on the UI thread: a finished picture is installed as a loaded one would be, a decode the
// worker has begun is waited for, and one it has not begun yet is made there and then, so that
// the UI thread never waits behind a queue. Internal to the resource manager.
#pragma once
#include <cstdint>

struct resource;
struct resource_entity;
struct resource_base;

// Queues the picture (a bitmap or canvas entity) of res; the entity's file name and the base
// folder are copied. Any earlier pending picture of res is dropped. false when it could not be
// queued (no memory, no worker thread): the caller makes it at once.
bool resource_decode_queue(resource *res, const resource_entity *entity, const resource_base *base);
// Installs the pending picture of res, if any (see above). UI thread.
void resource_decode_settle(resource *res);
// Settles every pending picture. UI thread.
void resource_decode_settle_all(void);
// Forgets the pending picture of res without installing it: a decode under way is waited for
// and its result destroyed.
void resource_decode_drop(resource *res);
// Drops every pending picture and stops the worker thread (the manager's end).
void resource_decode_stop(void);
