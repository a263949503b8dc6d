# Placeholder for the sanitizer build option.
