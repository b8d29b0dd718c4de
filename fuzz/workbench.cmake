tovrax_fuzz(crash_report crash_report.cpp DEPS tovrax_workbench)
tovrax_fuzz(console_lines console_lines.cpp DEPS tovrax_workbench)
