#pragma once

#include <string>

#include "config/handler.hpp"
#include "config/schema/schema.hpp"
#include "log/logger.hpp"
#include "toolbox/event.hpp"
#include "toolbox/json.hpp"
#include "toolbox/syscaller.hpp"

namespace dcf::cloudiot {

// An answer record: "payload", then "status".
toolbox::Json answer_record(toolbox::Json payload, int status);

// The base of every cloud command handler; the direct-method table of CloudIoTHandler maps a
// command name to one instance, which serves every connector. A handler supplies _execute only.
//
// Answer records are JSON objects: "payload" (any JSON value, optional) and "status" (an integer
// status with HTTP meanings, required).
class DirectMethod {
 public:
  virtual ~DirectMethod() = default;
  DirectMethod(const DirectMethod&) = delete;
  DirectMethod& operator=(const DirectMethod&) = delete;

  // Runs the handler for one request (the payload without "method") and answers; never throws.
  // Logs "payload: ..." first and "Response: ..." last, secrets masked. A payload refused by the
  // handler's validation is answered 400 with the error's text ("Validation error. " logged, no
  // response line); any other error 500 with its message ("Error executing direct method. "
  // logged with the error). An answer of the handler's own passes unchanged.
  toolbox::Json execute(const toolbox::Json& payload, int connector_id);

  const std::string& class_name() const { return _class_name; }
  // Whether the handler runs on a worker of its own: one that takes long (an update's download
  // and installation) and must not hold the other commands.
  virtual bool runs_apart() const { return false; }

 protected:
  // `class_name`: the concrete class's name, which names its logger.
  explicit DirectMethod(std::string class_name);

  // The handler's work. Bad input is raised as config::schema::ValidationError, any other
  // failure as an error; runs on the cloud link's direct-method worker, and may block.
  virtual toolbox::Json _execute(const toolbox::Json& payload, int connector_id) = 0;

  // The payload loaded by the command's schema, so that every member is checked before anything
  // acts (missing, of the wrong kind, too long, undeclared); a fault raises the schema's
  // ValidationError, which execute answers 400.
  static toolbox::Json _load_payload(const config::schema::Schema& schema,
                                     const toolbox::Json& payload);
  // The same for the members that `schema` declares; the payload's other members are no concern
  // of the command and are left out before the load.
  static toolbox::Json _load_members(const config::schema::Schema& schema,
                                     const toolbox::Json& payload);
  // Set while the cloud link stops: a handler that waits (for a card, another process or an
  // outside server) waits on this too and gives up once it is set.
  static const toolbox::Event& _stopping();

  const std::string _class_name;
  log::Logger& _log;
  config::ConfigHandler& _ch;
  toolbox::SysCaller _sys_caller;
};

}  // namespace dcf::cloudiot
