# make compile_commands.json: the image's sources with the real cross flags,
# for editors and clang tools. Phony, so it always shows the flags in force.
.PHONY: compile_commands.json

comma := ,
# One JSON string per word; the flags hold no quotes or backslashes to escape.
compile_commands_strings = $(patsubst %,"%"$(comma),$(1))
compile_commands_flags = $(if $(filter %.S,$(1)),$(IMAGE_ASFLAGS),$(IMAGE_CXXFLAGS))

# $(1) = source, compiled exactly as the Makefile's pattern rules do.
define compile_commands_entry
  {
    "directory": "$(CURDIR)",
    "file": "$(1)",
    "output": "$(BUILD)/obj/$(1).o",
    "arguments": [$(call compile_commands_strings,$(CLANGXX) $(call compile_commands_flags,$(1)) -c $(1) -o) "$(BUILD)/obj/$(1).o"]
  }
endef

compile_commands.json:
	$(file >$@,[$(subst } {,}$(comma) {,$(strip $(foreach source,$(IMAGE_SOURCES),$(call compile_commands_entry,$(source)))))])
	@echo "wrote $@: $(words $(IMAGE_SOURCES)) sources"
