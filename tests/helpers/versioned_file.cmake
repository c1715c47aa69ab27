rc_stamp_version(rc_helper_versioned_file VERSION 2.1.3.4)
