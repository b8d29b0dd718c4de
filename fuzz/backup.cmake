tovrax_fuzz(backup_message backup_message.cpp DEPS tovrax_backup)
tovrax_fuzz(backup_upload backup_upload.cpp DEPS tovrax_backup)
tovrax_fuzz(backup_keys backup_keys.cpp DEPS tovrax_backup)
