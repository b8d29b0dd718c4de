tovrax_fuzz(settings_yaml settings_yaml.cpp DEPS tovrax_app)
