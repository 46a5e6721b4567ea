#pragma once
// The route of a tar archive, told from its member names before it is unpacked.

namespace kestrova_qnf {

class ModelArgument;
struct RouteOptions;
struct DriverEnvironment;

// Where a tar archive's member names already decide that the route it leads to cannot run
// in `environment` (a SavedModel, Keras or not, without TensorFlow), raises that route's
// error before anything is unpacked; where they put no "saved_model.pb" in either place
// clean_filename looks (at the top, or below the folder the archive was made from), raises
// clean_filename's ValueError "Unable to locate 'saved_model.pb' ..." before anything is
// unpacked. Does nothing for any other model, and where only the unpacked files would tell
// (links among the members, a substitute ModelUtils whose converters may run, a member the
// unpacking refuses, an archive beyond the limits of what is unpacked).
void refuse_archive_route_before_unpacking(const ModelArgument& filename, const RouteOptions& options,
                                           const DriverEnvironment& environment);

}  // namespace kestrova_qnf
