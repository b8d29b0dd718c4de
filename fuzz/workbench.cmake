tovrax_fuzz(crash_report crash_report.cpp DEPS tovrax_workbench)
