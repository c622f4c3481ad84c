// The widget set's message and confirm boxes for the frame, in a chunk of their own: loaded when
// the frame first shows one, not at start.
import { ElMessage, ElMessageBox } from 'element-plus'

export { ElMessage, ElMessageBox }
